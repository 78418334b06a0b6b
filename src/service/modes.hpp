// The three run modes and the steps they share; the entry in run_modes.hpp picks one.
#pragma once

#include <chrono>
#include <optional>

#include "core/config.hpp"

namespace ostrelo::service {

void launcher_mode();
void daemon_mode();
// Consumes the incoming message on standard input, then answers it (native_host_mode).
void native_host_entry();
// Answers with one message on standard output, after the incoming one was consumed.
void native_host_mode();

// Starts this executable again with "--daemon", detached, in the folder that holds it.
void start_daemon();

// The status that "/health" of the configured service answers within the time-out;
// nothing when it does not answer.
std::optional<unsigned> service_health_status(const Config& config,
                                              std::chrono::milliseconds timeout);

}  // namespace ostrelo::service
