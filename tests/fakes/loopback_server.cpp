/*
 * Runs the accept coroutine and the coroutines it spawns for the connections on the one thread
 * that start() creates, over a socket that the constructor has already bound.
 */
#include "loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrelo::testing_support {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// `serve` is taken by value so that it lives in the coroutine frame; a reference would dangle once
// start() returns.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, LoopbackServer::Serve serve) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

LoopbackServer::LoopbackServer() {
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(local.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(local);
  acceptor_.listen();
  // Binding to port 0 lets the system choose, so the number exists only after bind().
  port_ = acceptor_.local_endpoint().port();
}

LoopbackServer::~LoopbackServer() {
  io_.stop();
  // Joined before the acceptor is closed, which the loop's thread may still be using.
  if (thread_.joinable()) thread_.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void LoopbackServer::start(Serve serve) {
  asio::co_spawn(io_, accept_loop(acceptor_, std::move(serve)), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

}  // namespace ostrelo::testing_support
