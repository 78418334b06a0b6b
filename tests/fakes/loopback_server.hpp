// The base of the loopback fakes: an event loop on a thread of its own and a listening
// socket on 127.0.0.1 at an ephemeral port, each connection served by a coroutine.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ostrelo::testing_support {

class LoopbackServer {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  // Listens at once, so that port() is known; connections wait until start().
  LoopbackServer();
  // Stops the loop and destroys the connections still being served. A fake that keeps
  // this as its last member has every other member still alive meanwhile.
  ~LoopbackServer();

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Accepts connections and serves each with serve(socket) on the loop's thread.
  void start(Serve serve);

  boost::asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace ostrelo::testing_support
