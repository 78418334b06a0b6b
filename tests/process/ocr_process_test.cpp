// The console entry with the OCR runtime and models beside it, as the build puts them
// beside the executables: the idle service leaves the runtime unloaded, and the first OCR
// request loads it and reads a band. Under Wine, the Windows build with onnxruntime.dll.
#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.hpp"
#include "ocr_test_images.hpp"
#include "service_processes.hpp"
#include "service_target.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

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
    const std::filesystem::path& runtime = service_target().ocr_runtime;
    std::filesystem::create_symlink(runtime, installation.folder() / runtime.filename());
    std::filesystem::create_directory_symlink(service_target().ocr_models, installation.folder() / "ocr-models");
  }

  bool answers() const {
    try {
      return http_request(port, "GET", "/health", {}, {}, 2s).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }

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

}  // namespace
}  // namespace ostrelo
