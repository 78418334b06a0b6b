// The console entry with the OCR runtime and models beside it, as the build puts them
// beside the executables: the idle service leaves the runtime unloaded, and the first OCR
// request loads it and reads a band, as JPEG and as WebP. Under Wine, the Windows build with
// onnxruntime.dll and its own libwebp.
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

TEST(OcrProcess, TheRuntimeBesideTheExecutableIsLoadedByTheFirstRequest) {
  TempDataDir data;
  const std::uint16_t port = free_port();
  data.write_config(Json{{"port", port}});
  const Installation installation(data.root());
  const std::filesystem::path& runtime = service_target().ocr_runtime;
  std::filesystem::create_symlink(runtime, installation.folder() / runtime.filename());
  std::filesystem::create_directory_symlink(service_target().ocr_models, installation.folder() / "ocr-models");

  ChildProcess console(installation.console(), {}, std::nullopt);
  ASSERT_TRUE(eventually(
      [&] {
        try {
          return http_request(port, "GET", "/health", {}, {}, 2s).status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      kProcessDeadline));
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

}  // namespace
}  // namespace ostrelo
