/*
 * Decides from the environment which build the process tests run, and gives commands, paths and
 * trusted certificates the form that build needs. The helpers for these ask `service_target()`, so
 * they agree on one platform throughout the test program.
 */
#include "service_target.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "child_process.hpp"
#include "test_paths.hpp"

namespace ostrelo::testing_support {
namespace {

namespace fs = std::filesystem;

ServiceTarget target_from_environment() {
  const char* windows_build = std::getenv("OSTRELO_TEST_WINDOWS_BUILD");
  // An empty variable counts as unset, here and for the other two.
  if (windows_build == nullptr || *windows_build == '\0') {
    return {platform::Os::other, OSTRELO_SERVICE_EXE, OSTRELO_CONSOLE_EXE, OSTRELO_OCR_RUNTIME,
            OSTRELO_OCR_MODEL_DIR, {}};
  }
  const char* wine = std::getenv("OSTRELO_TEST_WINE");
  if (wine == nullptr || *wine == '\0') {
    throw std::runtime_error("OSTRELO_TEST_WINDOWS_BUILD needs OSTRELO_TEST_WINE, the Wine loader");
  }
  // An absolute folder keeps the executables' paths valid for a child started in another working
  // directory.
  const fs::path folder = fs::absolute(windows_build);
  return {platform::Os::windows, folder / "OstreloService.exe", folder / "ostrelo-console.exe",
          folder / "onnxruntime.dll", folder / "ocr-models", wine};
}

}  // namespace

const ServiceTarget& service_target() {
  // Set up at the first call and then kept, so later changes of the variables have no effect. If
  // the setup throws, the next call tries again.
  static const ServiceTarget target = target_from_environment();
  return target;
}

std::vector<std::string> command_for(const std::string& program,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  // The suffix is checked as well as the runner, so a native program still starts directly during
  // a Windows run.
  if (program.ends_with(".exe") && !service_target().runner.empty()) {
    command.push_back(service_target().runner);
  }
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::string service_path_text(const fs::path& path) {
  if (!service_target().windows()) return path.string();
  // For example, "/tmp/a/../b" becomes "Z:/tmp/b" here and "Z:\tmp\b" after the loop.
  std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

TrustedByTheService::TrustedByTheService(const std::string& certificate_pem, const fs::path& folder) {
  const fs::path file = folder / "trusted.pem";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the tool below reads it.
  std::ofstream(file, std::ios::binary) << certificate_pem;
  if (!service_target().windows()) {
    certificate_file_.emplace("SSL_CERT_FILE", file.string());
    return;
  }
  const char* tool = std::getenv("OSTRELO_TEST_WINE_TRUST");
  if (tool == nullptr || *tool == '\0') {
    throw std::runtime_error("OSTRELO_TEST_WINE_TRUST must name trust_certificates.exe");
  }
  const ChildResult trusted = run_child(tool, {service_path_text(file)}, std::nullopt);
  if (!trusted.exited || trusted.exit_code != 0) {
    throw std::runtime_error("trust_certificates failed: " + trusted.err);
  }
}

std::string_view last_path_part(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace ostrelo::testing_support
