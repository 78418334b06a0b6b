// The three run modes and the steps they share; the entry in run_modes.hpp picks one.
#pragma once

#include <span>
#include <string_view>

namespace ostrelo::service {

void launcher_mode();
void daemon_mode();
// Consumes the incoming message on standard input, then answers it (native_host_mode).
void native_host_entry();
// Answers with one message on standard output, after the incoming one was consumed.
void native_host_mode();

// Removes the native messaging registration of this executable (its manifests, and the
// registry keys or manifest copies that point at it), logging each removal. Returns 0
// when everything that was there is gone, 1 when something could not be removed.
int unregister_mode();

// Runs "python -m pip" with `pip_arguments` (what follows "-m pip") through a Python
// found on the machine, and returns pip's exit code. An "install" gets
// "--prefix {folder of this executable}", so that programs such as uv land in its "bin"
// (Windows: "Scripts") folder. Without a Python that can be started it says so on
// standard output and returns 1.
int pip_front_end(std::span<const std::string_view> pip_arguments);

// Starts this executable again with "--daemon", detached, in the folder that holds it.
void start_daemon();

}  // namespace ostrelo::service
