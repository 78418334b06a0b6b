#include "service/run_modes.hpp"

#include <algorithm>
#include <exception>

#include "app/logging.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "native_host/manifest.hpp"
#include "service/modes.hpp"

namespace ostrelo::service {
namespace {

bool has_flag(std::span<const std::string_view> arguments, std::string_view flag) {
  return std::ranges::find(arguments, flag) != arguments.end();
}

// The last part of a path, after a slash or a backslash, whichever system wrote it.
std::string_view file_name(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// A browser starting its native messaging host: the Chromium family passes the calling
// extension's origin (and on Windows a parent-window handle after it); Firefox passes
// the path of the host manifest first, then the add-on's id.
bool started_by_browser(std::span<const std::string_view> arguments) {
  const bool chromium = std::ranges::any_of(arguments, [](std::string_view argument) {
    return argument.starts_with("chrome-extension://");
  });
  const bool firefox =
      !arguments.empty() && file_name(arguments.front()) == native_host::kManifestFileName;
  return chromium || firefox;
}

// Sets up logging and logs the failure with its trace. Never throws: a failure here
// leaves the line to whichever sinks are already in place, or to none.
void report_failure(std::exception_ptr failure) noexcept {
  try {
    app::setup_logging(Config::instance());
  } catch (...) {
  }
  try {
    log::error_with_trace(log::get("service"), "launcher failed", failure);
  } catch (...) {
  }
}

void run_mode(RunMode mode) {
  switch (mode) {
    case RunMode::launcher: return launcher_mode();
    case RunMode::daemon: return daemon_mode();
    case RunMode::native_host: return native_host_entry();
    case RunMode::pip_front_end:  // these two run on their own, for their exit codes
    case RunMode::unregister: break;
  }
}

int unregister_with_exit_code() {
  try {
    return unregister_mode();
  } catch (...) {
    report_failure(std::current_exception());
    return 1;
  }
}

}  // namespace

RunMode select_run_mode(std::span<const std::string_view> arguments) {
  if (arguments.size() >= 2 && arguments[0] == "-m" && arguments[1] == "pip") return RunMode::pip_front_end;
  if (has_flag(arguments, "--native-host")) return RunMode::native_host;
  if (started_by_browser(arguments)) return RunMode::native_host;
  if (has_flag(arguments, "--unregister")) return RunMode::unregister;
  if (has_flag(arguments, "--daemon")) return RunMode::daemon;
  return RunMode::launcher;
}

std::string_view logs_label(platform::Os os) {
  switch (os) {
    case platform::Os::windows: return "%LOCALAPPDATA%\\Ostrelo\\logs";
    case platform::Os::macos: return "~/Library/Application Support/Ostrelo/logs";
    case platform::Os::other: break;
  }
  return "~/.local/share/Ostrelo/logs";
}

int service_main(std::span<const std::string_view> arguments) {
  const RunMode mode = select_run_mode(arguments);
  if (mode == RunMode::pip_front_end) return pip_front_end(arguments.subspan(2));
  if (mode == RunMode::unregister) return unregister_with_exit_code();
  try {
    run_mode(mode);
  } catch (...) {
    report_failure(std::current_exception());
  }
  return 0;
}

}  // namespace ostrelo::service
