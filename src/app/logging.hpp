// The logging set-up of every run mode: standard error (when the process has one) and
// the rotating file "service.log" in the "logs" folder of the data directory, or, when
// that cannot be used, in a folder under the user's temporary folder.
#pragma once

#include <filesystem>

#include "core/config.hpp"

namespace ostrelo::app {

// Replaces every sink with the two sinks at the configured `log_level`. When the "logs"
// folder of the data directory cannot be made or its "service.log" cannot be opened,
// the file is "Ostrelo/logs/service.log" under the temporary folder instead, and the
// first line logged there says where the data directory is and why it could not be
// used. A warning of the configuration's load, which came before any file sink, is
// repeated in the file. Throws when the level is not a level name, or when neither
// folder can take the file.
void setup_logging(Config& config);

// The folder of the log when the data directory cannot take it: "Ostrelo/logs" under
// TEMP (else TMP, else the user's "AppData/Local/Temp") on Windows, under TMPDIR (else
// "/tmp") elsewhere.
std::filesystem::path fallback_logs_dir(platform::Os os, const EnvLookup& env,
                                        const std::filesystem::path& home);

}  // namespace ostrelo::app
