// The entry of the packaged executable: its command line picks one of five run modes.
//   launcher (no mode flag): start the service in the background unless it runs, log, end;
//   daemon ("--daemon"): the service itself, until it is told to stop;
//   native host ("--native-host", or a start by a browser): answer one native message,
//   starting the service first when it does not answer;
//   pip front end ("-m pip ..."): run pip of a Python found on the machine, as the
//   engine installer asks it to;
//   unregister ("--unregister"): remove the native messaging registration of this
//   executable, before its folder is deleted.
#pragma once

#include <span>
#include <string_view>

#include "platform/platform.hpp"

namespace ostrelo::service {

enum class RunMode { launcher, daemon, native_host, pip_front_end, unregister };

// In this order: "-m" and "pip" as the first two arguments select the pip front end;
// "--native-host" anywhere selects native-host mode, even beside
// "--daemon"; so does a start by a browser, known by its own arguments: one that begins
// with "chrome-extension://" (the Chromium family), or a first one that is the path of
// a file named "com.ostrelo.service.json" (Firefox); else "--unregister" selects the
// removal of the registration; else "--daemon" selects daemon mode; else launcher mode.
// A flag counts only when an argument equals it exactly; every other argument is
// ignored. `arguments` excludes the program name.
RunMode select_run_mode(std::span<const std::string_view> arguments);

// The log folder as the launcher's start message names it to the user: a fixed text per
// platform, not expanded.
std::string_view logs_label(platform::Os os);

// Runs the selected mode. A failure that escapes it is logged as "launcher failed" with
// its trace; the process still ends normally, so the result is 0, except in the pip
// front end, whose result is pip's exit code, and in unregister, whose result is 1 when
// something could not be removed.
int service_main(std::span<const std::string_view> arguments);

}  // namespace ostrelo::service
