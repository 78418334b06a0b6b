#include "service_target.hpp"

#include <cstdlib>
#include <stdexcept>

#include "test_paths.hpp"

namespace ostrelo::testing_support {
namespace {

namespace fs = std::filesystem;

ServiceTarget target_from_environment() {
  const char* windows_build = std::getenv("OSTRELO_TEST_WINDOWS_BUILD");
  if (windows_build == nullptr || *windows_build == '\0') {
    return {platform::Os::other, OSTRELO_SERVICE_EXE, OSTRELO_CONSOLE_EXE, {}};
  }
  const char* wine = std::getenv("OSTRELO_TEST_WINE");
  if (wine == nullptr || *wine == '\0') {
    throw std::runtime_error("OSTRELO_TEST_WINDOWS_BUILD needs OSTRELO_TEST_WINE, the Wine loader");
  }
  const fs::path folder = fs::absolute(windows_build);
  return {platform::Os::windows, folder / "OstreloService.exe", folder / "ostrelo-console.exe", wine};
}

}  // namespace

const ServiceTarget& service_target() {
  static const ServiceTarget target = target_from_environment();
  return target;
}

std::vector<std::string> command_for(const std::string& program,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  if (program.ends_with(".exe") && !service_target().runner.empty()) {
    command.push_back(service_target().runner);
  }
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::string service_path_text(const fs::path& path) {
  if (!service_target().windows()) return path.string();
  std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

std::string_view last_path_part(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace ostrelo::testing_support
