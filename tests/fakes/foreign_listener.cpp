#include "foreign_listener.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace ostrelo::testing_support {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// One connection of the replying kind: header in, fixed bytes out, then wait for the
// client to close, so that the reply is not cut off by a reset.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(tcp::socket s, const std::string& r) : socket(std::move(s)), reply(r) {}

  void start() {
    asio::async_read_until(socket, request, "\r\n\r\n",
                           [self = shared_from_this()](const error_code& error, std::size_t) {
                             if (!error) self->answer();
                           });
  }

  void answer() {
    asio::async_write(socket, asio::buffer(reply),
                      [self = shared_from_this()](const error_code& error, std::size_t) {
                        if (error) return;
                        error_code ignored;
                        self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        self->drain();
                      });
  }

  void drain() {
    socket.async_read_some(asio::buffer(scratch),
                           [self = shared_from_this()](const error_code& error, std::size_t) {
                             if (!error) self->drain();
                           });
  }

  tcp::socket socket;
  const std::string& reply;
  asio::streambuf request;
  char scratch[1024];
};

}  // namespace

struct ForeignListener::Impl {
  Impl(Behaviour b, std::string r, std::uint16_t port)
      : behaviour(b), reply(std::move(r)),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    // A silent listener never accepts: the system completes connections into its
    // backlog and nobody ever reads from them.
    if (behaviour == Behaviour::silent) return;
    accept_next();
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  void accept_next() {
    acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
      if (error) return;
      if (behaviour == Behaviour::reply) {
        std::make_shared<Exchange>(std::move(socket), reply)->start();
      }
      accept_next();  // close_at_once: the socket closes as it leaves this handler
    });
  }

  Behaviour behaviour;
  std::string reply;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

ForeignListener::ForeignListener(Behaviour behaviour, std::string reply, std::uint16_t port)
    : impl_(std::make_unique<Impl>(behaviour, std::move(reply), port)) {}

ForeignListener::~ForeignListener() = default;

std::uint16_t ForeignListener::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace ostrelo::testing_support
