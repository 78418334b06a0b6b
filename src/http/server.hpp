// The HTTP/1.1 server: keep-alive, limits on header, body and framing sizes, time-outs
// for idle and slow clients, a cap on connections and on the memory of bodies being
// received, CORS for every origin, and an orderly stop on SIGINT and SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "http/router.hpp"

namespace ostrelo::http {

struct ServerOptions {
  // The request line and header fields; chunk-size lines with their extensions and the
  // trailer fields of a chunked body are bounded by about as much.
  std::size_t header_limit = 16 * 1024;
  // The body, and with a chunked body its framing too: well above the largest request the
  // extension makes (the cue list of a long film takes a few MB), well below what a parse
  // of bodies at the limit may cost at once.
  std::uint64_t body_limit = 16ull * 1024 * 1024;
  // Nothing arrives on an open connection (also between keep-alive requests).
  std::chrono::milliseconds idle_timeout{60'000};
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header_timeout{10'000};
  // From the end of the header to the end of the body.
  std::chrono::milliseconds body_timeout{60'000};
  // Floors of a body being received, so that a client trickling its body cannot hold a
  // connection and the budget of pending bodies for long: a body is closed when no byte
  // of it has come for `body_stall_timeout`, or when, from that long after its start on,
  // it has come slower on average than `body_min_bytes_per_second`.
  std::chrono::milliseconds body_stall_timeout{10'000};
  std::uint64_t body_min_bytes_per_second = 16 * 1024;
  std::chrono::milliseconds write_timeout{60'000};
  // Connections open at once. At the cap the longest-idle keep-alive connection is
  // closed to admit a new one, or, when none is idle, the one whose body has come the
  // slowest so far; only when every connection is busy otherwise (with its header or
  // its answer) is a new one refused with 503.
  std::size_t max_connections = 512;
  // Bytes of large request bodies (kLargeBodyBytes and more) being received at once, and
  // of the trees parsed from them until their requests are answered; a body that would
  // pass it is refused with 503 while it is spent, and one whose tree alone would pass
  // it with 413.
  std::uint64_t max_pending_body_bytes = 256ull * 1024 * 1024;
  // Refuse requests whose Host field is neither localhost nor a loopback address with
  // 403: set when the service listens on loopback only, so that a page whose own name
  // resolves to 127.0.0.1 cannot read its answers.
  bool loopback_hosts_only = false;
  // Time running requests get to finish once the server stops.
  std::chrono::milliseconds stop_grace{3'000};
};

class Server {
 public:
  Server(asio::io_context& loop, const Router& router, ServerOptions options = {});
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every address that host resolves to (a wildcard "::" accepts IPv4 too) on
  // port (0 picks a free port, the same for every address) and starts accepting.
  // Throws when no address can be bound.
  void listen(std::string_view host, std::uint16_t port);
  std::uint16_t port() const;

  // Stops accepting and closes idle connections; busy ones end after their current
  // answer. `on_drained` runs on the loop once no connection is left.
  void stop(std::function<void()> on_drained = {});

  // Connections open now, and bytes of large bodies being received now (for tests).
  std::size_t connection_count() const;
  std::uint64_t pending_body_bytes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Runs the loop until SIGINT or SIGTERM arrives. Then `on_stop` runs (on the loop), the
// server stops accepting, running requests get the server's stop grace to finish, the
// loop stops, and the worker pool finishes its jobs before this returns, so that nothing
// resumes on a loop or an application that is gone. `on_stop` tells the work that a stop
// may drop not to begin, so that the pool's jobs end soon.
void run_until_signal(asio::io_context& loop, Server& server, const std::function<void()>& on_stop = {});

}  // namespace ostrelo::http
