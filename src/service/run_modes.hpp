// The entry of the packaged executable: its command line picks one of three run modes.
//   launcher (no mode flag): start the service in the background unless it runs, log, end;
//   daemon ("--daemon"): the service itself, until it is told to stop;
//   native host ("--native-host"): answer one native message, starting the service first
//   when it does not answer.
#pragma once

#include <span>
#include <string_view>

#include "platform/platform.hpp"

namespace ostrelo::service {

enum class RunMode { launcher, daemon, native_host };

// "--native-host" anywhere selects native-host mode, even beside "--daemon"; else
// "--daemon" selects daemon mode; else launcher mode. An argument counts only when it
// equals a flag exactly; every other argument (a browser's own among them) is ignored.
// `arguments` excludes the program name.
RunMode select_run_mode(std::span<const std::string_view> arguments);

// The log folder as the launcher's start message names it to the user: a fixed text per
// platform, not expanded.
std::string_view logs_label(platform::Os os);

// Runs the selected mode. A failure that escapes it is logged as "launcher failed" with
// its trace; the process still ends normally, so the result is always 0.
int service_main(std::span<const std::string_view> arguments);

}  // namespace ostrelo::service
