// One process-wide set of log sinks shared by a named logger per module.
// Before the logging set-up runs, lines go to standard error (when there is one).
// The sinks are written by a thread of their own: a logged line costs the caller no
// system call, except lines of error level and above, which are written before the
// call returns.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace ostrelo::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of a module; its name appears in the standard-error lines.
Logger get(std::string_view module);

// Puts these sinks in place of all current ones, in one step, and sets the level
// from which the loggers format their messages.
void replace_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// Returns once every line logged before the call has been written.
void flush();

// Adds or removes one sink beside the current ones (used by tests to read the log).
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Parses a level name as the configuration writes it ("debug", "INFO", "warning", ...).
// Throws std::invalid_argument for a name that is not a level.
spdlog::level::level_enum parse_level(std::string_view name);

// The upper-case name of a level as it appears in log lines ("WARNING").
std::string_view level_name(spdlog::level::level_enum level);

// A failure's description for the log: its type and message, then those of every
// failure nested in it, one per line.
std::string describe_failure(std::exception_ptr failure);

// Logs `message` at error level followed by the trace of the current failure.
void error_with_trace(const Logger& logger, std::string_view message,
                      std::exception_ptr failure = std::current_exception());

}  // namespace ostrelo::log
