// The logging set-up of every run mode: standard error (when the process has one) and
// the rotating file "service.log" in the "logs" folder of the data directory.
#pragma once

#include "core/config.hpp"

namespace ostrelo::app {

// Replaces every sink with the two sinks at the configured `log_level`. Throws when the
// level is not a level name or the "logs" folder cannot be made.
void setup_logging(const Config& config);

}  // namespace ostrelo::app
