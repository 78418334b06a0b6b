// The HTTP/1.1 server: keep-alive, limits on header and body size, time-outs for idle
// and slow clients, CORS for every origin, and an orderly stop on SIGINT and SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "http/router.hpp"

namespace ostrelo::http {

struct ServerOptions {
  std::size_t header_limit = 16 * 1024;
  std::uint64_t body_limit = 64ull * 1024 * 1024;
  // Nothing arrives on an open connection (also between keep-alive requests).
  std::chrono::milliseconds idle_timeout{60'000};
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
};

class Server {
 public:
  Server(asio::io_context& loop, const Router& router, ServerOptions options = {});
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (0 picks a free port) and starts accepting. Throws on failure.
  void listen(std::string_view host, std::uint16_t port);
  std::uint16_t port() const;

  // Stops accepting; connections end after their current answer.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Runs the loop until SIGINT or SIGTERM arrives, then stops the server and the loop.
void run_until_signal(asio::io_context& loop, Server& server);

}  // namespace ostrelo::http
