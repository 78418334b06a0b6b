// The console entry: the service in the foreground of a terminal, with its banner.
#pragma once

namespace ostrelo::app {

// Returns the process exit code.
int console_main();

}  // namespace ostrelo::app
