// Short, blocking probes of listeners on this machine, each bounded by a time-out:
// whether a TCP port accepts connections, and the status a local HTTP server answers.
// The time-out covers connecting and talking; looking up a host name comes before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelo::http {

// The address at which a listener bound to `host` is reached from this machine: the
// IPv4 loopback address for a wildcard address ("0.0.0.0", "::") or an empty host,
// otherwise `host` itself.
std::string reachable_host(std::string_view host);

// Whether a TCP connection to host:port over IPv4 is accepted within the time-out. The
// connection is closed again at once. Throws when the host name cannot be resolved.
bool tcp_port_accepts(std::string_view host, std::uint16_t port,
                      std::chrono::milliseconds timeout);

// GET http://host:port{target}: the status of the answer, or nothing when the request
// fails or the answer's header does not arrive within the time-out. Never throws.
std::optional<unsigned> http_get_status(std::string_view host, std::uint16_t port,
                                        std::string_view target,
                                        std::chrono::milliseconds timeout);

}  // namespace ostrelo::http
