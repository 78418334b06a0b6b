// The console entry with the OCR runtime and models beside it, as the build puts them
// beside the executables: the idle service leaves the runtime unloaded, and the first OCR
// request loads it and reads a band, as JPEG and as WebP. Under Wine, the Windows build with
// onnxruntime.dll and its own libwebp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "child_process.hpp"
#include "isolated_network.hpp"
#include "ocr_test_images.hpp"
#include "service_processes.hpp"
#include "service_target.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

// Under Wine the process is the Windows program's, which maps the DLL from its file too.
bool maps_runtime(pid_t pid) {
  const std::string runtime_name = service_target().ocr_runtime.filename().string();
  return read_text("/proc/" + std::to_string(pid) + "/maps").find(runtime_name) != std::string::npos;
}

// An installation with the OCR runtime and models beside the executables.
class OcrInstallation {
 public:
  OcrInstallation() {
    data.write_config(Json{{"port", port}});
    const fs::path& runtime = service_target().ocr_runtime;
    fs::create_symlink(runtime, installation.folder() / runtime.filename());
    fs::create_directory_symlink(service_target().ocr_models, installation.folder() / "ocr-models");
  }

  bool answers() const { return answers_health(port); }

  TempDataDir data;
  std::uint16_t port = free_port();
  Installation installation{data.root()};
};

TEST(OcrProcess, TheRuntimeBesideTheExecutableIsLoadedByTheFirstRequest) {
  const OcrInstallation ocr;
  const TempDataDir& data = ocr.data;
  const std::uint16_t port = ocr.port;
  ChildProcess console(ocr.installation.console(), {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return ocr.answers(); }, kProcessDeadline));
  EXPECT_FALSE(maps_runtime(console.pid()));

  const auto answer = http_request(port, "POST", "/api/v1/ocr", ocr_request_body(ocr_fixture("band_en.jpg")), {}, 90s);
  EXPECT_EQ(answer.json()["ok"], true) << answer.body;
  EXPECT_EQ(answer.json()["lines"].size(), 1u) << answer.body;
  EXPECT_TRUE(maps_runtime(console.pid()));
  EXPECT_NE(read_text(data.data_dir() / "logs" / "service.log").find("RapidOCR 引擎初始化完成"), std::string::npos);

  // The same band as a browser's canvas writes it in WebP, decoded by the build's libwebp.
  const auto webp = http_request(port, "POST", "/api/v1/ocr", ocr_request_body(webp_of_fixture("band_en.jpg", false)),
                                 {}, 30s);
  EXPECT_EQ(webp.json()["lines"], answer.json()["lines"]) << webp.body;
}

// Without the Visual C++ runtime that onnxruntime.dll imports (Wine's own, switched off
// here), the OCR answer names the missing libraries and what to install.
TEST(OcrProcess, AMissingVisualCppRuntimeIsNamedWithItsRemedy) {
  if (!service_target().windows()) GTEST_SKIP() << "the Visual C++ runtime is a Windows library";
  const OcrInstallation ocr;
  const auto overrides = platform::env("WINEDLLOVERRIDES").value_or("");
  const ScopedEnvironmentVariable without_runtime(
      "WINEDLLOVERRIDES", (overrides.empty() ? "" : overrides + ";") + "vcruntime140,msvcp140=");
  ChildProcess console(ocr.installation.console(), {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return ocr.answers(); }, kProcessDeadline));

  const auto answer =
      http_request(ocr.port, "POST", "/api/v1/ocr", ocr_request_body(ocr_fixture("band_en.jpg")), {}, 90s);
  EXPECT_EQ(answer.json()["ok"], false) << answer.body;
  const std::string error = answer.json().value("error", "");
  EXPECT_NE(error.find("VCRUNTIME140.dll"), std::string::npos) << error;
  EXPECT_NE(error.find("MSVCP140.dll"), std::string::npos) << error;
  EXPECT_NE(error.find("install the Microsoft Visual C++ Redistributable (x64)"), std::string::npos) << error;
}

// The files below `root`, except those in `kept_apart` and below it.
std::set<std::string> files_below(const fs::path& root, const std::vector<fs::path>& kept_apart) {
  std::set<std::string> files;
  for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
    const bool apart = std::find(kept_apart.begin(), kept_apart.end(), entry->path()) != kept_apart.end();
    if (apart) {
      entry.disable_recursion_pending();
    } else if (!entry->is_directory()) {
      files.insert(fs::relative(entry->path(), root).string());
    }
  }
  return files;
}

// The runtime carries a telemetry client that looks up its collector some seconds after
// the first session and keeps a device id and an event queue in the user's cache folder.
// The console runs in a network of its own where only loopback is up and a stand-in
// resolver records every name asked (where the machine allows namespaces; else the files
// alone are checked), with its home and cache folders in the test root.
TEST(OcrProcess, RecognitionAsksNoNameAndWritesNothingOutsideTheDataFolder) {
  const OcrInstallation ocr;
  const TempDataDir& data = ocr.data;
  const std::uint16_t port = ocr.port;
  const Installation& installation = ocr.installation;
  const ScopedEnvironmentVariable cache("XDG_CACHE_HOME", (data.root() / "cache").string());

  std::string why_not;
  const std::unique_ptr<IsolatedNetwork> network =
      service_target().windows() ? nullptr : IsolatedNetwork::make(why_not);
  if (!network) std::cout << "[ note ] only the files are checked: " << (why_not.empty() ? "Wine" : why_not) << "\n";
  const auto inside = [&](const std::function<void()>& work) { network ? network->run(work) : work(); };

  std::optional<ChildProcess> console;
  inside([&] { console.emplace(installation.console(), std::vector<std::string>{}, std::nullopt); });
  bool up = false;
  inside([&] { up = eventually([&] { return ocr.answers(); }, kProcessDeadline); });
  ASSERT_TRUE(up);
  const std::vector<fs::path> service_files{data.data_dir(), installation.folder()};
  const std::set<std::string> before = files_below(data.root(), service_files);

  for (const char* fixture : {"band_en.jpg", "frame.jpg"}) {
    HttpAnswer answer;
    inside([&] {
      answer = http_request(port, "POST", "/api/v1/ocr", ocr_request_body(ocr_fixture(fixture)), {}, 90s);
    });
    EXPECT_EQ(answer.json()["ok"], true) << answer.body;
  }
  // The collector was first looked up about 9 s after the first request.
  const auto something_outside = [&] {
    return files_below(data.root(), service_files) != before || (network && !network->names_asked().empty());
  };
  EXPECT_FALSE(eventually(something_outside, 12s));
  EXPECT_EQ(files_below(data.root(), service_files), before);
  if (network) {
    EXPECT_THAT(network->names_asked(), testing::IsEmpty());
  }
  EXPECT_FALSE(fs::exists(data.root() / "home" / ".cache"));
  EXPECT_FALSE(fs::exists(data.root() / "cache"));
  console.reset();
}

}  // namespace
}  // namespace ostrelo
