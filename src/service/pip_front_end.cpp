// The pip front end: "OstreloService -m pip install ..." as the engine installer runs
// it. The packaged executable carries no Python of its own, so pip of a Python found on
// the machine does the work, installing into the executable's folder.
#include <exception>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "service/modes.hpp"

namespace ostrelo::service {
namespace {

constexpr int kNoPython = 1;

// The Python programs tried in order: the launcher of Python 3, then python on Windows.
std::vector<std::vector<std::string>> python_candidates(platform::Os os) {
  if (os == platform::Os::windows) return {{"py", "-3"}, {"python"}};
  return {{"python3"}};
}

std::vector<std::string> pip_command(std::span<const std::string_view> pip_arguments) {
  std::vector<std::string> command{"-m", "pip"};
  command.insert(command.end(), pip_arguments.begin(), pip_arguments.end());
  if (!pip_arguments.empty() && pip_arguments.front() == "install") {
    const auto folder = platform::executable_path().parent_path();
    command.insert(command.end(), {"--prefix", platform::path_to_utf8(folder), "--no-warn-script-location"});
  }
  return command;
}

void say(std::string_view text) noexcept {
  try {
    platform::write_stdout(text);
  } catch (...) {
  }
}

}  // namespace

int pip_front_end(std::span<const std::string_view> pip_arguments) {
  try {
    const auto pip = pip_command(pip_arguments);
    for (auto command : python_candidates(platform::current_os())) {
      command.insert(command.end(), pip.begin(), pip.end());
      if (const auto code = platform::run_forwarding_output(command)) return *code;
    }
    say(platform::current_os() == platform::Os::windows
            ? "未找到可用的 Python（已尝试 py -3 与 python），无法运行 pip\n"
            : "未找到可用的 Python（已尝试 python3），无法运行 pip\n");
  } catch (const std::exception& failure) {
    say(std::string("pip 运行失败: ") + failure.what() + "\n");
  }
  return kNoPython;
}

}  // namespace ostrelo::service
