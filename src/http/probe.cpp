/*
 * Runs asynchronous network operations to their end on the calling thread, so that a deadline can
 * bound what looks like a blocking call. Each probe has its own io_context, starts one operation
 * on it and calls run(), which returns when no work is left; the completion handler has by then
 * stored the result in a local variable.
 */
#include "http/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/host_port.hpp"

namespace ostrelo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// host and target are taken by value so that the coroutine frame owns them across its suspensions.
asio::awaitable<unsigned> fetch_status(std::string host, std::uint16_t port, std::string target,
                                       std::chrono::milliseconds timeout) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto endpoints =
      co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  beast::tcp_stream stream(executor);
  stream.expires_after(timeout);  // one deadline for connecting, writing and reading
  co_await stream.async_connect(endpoints, asio::use_awaitable);
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target, 11};
  request.set(bhttp::field::host, host_port_text(host, port));
  request.set(bhttp::field::connection, "close");
  co_await bhttp::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  // Reading stops after the header, so a body in the answer is neither awaited nor checked against
  // empty_body.
  co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
  co_return parser.get().result_int();
}

}  // namespace

std::string reachable_host(std::string_view host) {
  boost::system::error_code not_an_address;
  const auto address = asio::ip::make_address(host, not_an_address);
  // The error code must be looked at first: a failed parse gives a default address, which counts
  // as unspecified, and a name such as localhost would turn into 127.0.0.1.
  if (host.empty() || (!not_an_address && address.is_unspecified())) return "127.0.0.1";
  return std::string(host);
}

bool tcp_port_accepts(std::string_view host, std::uint16_t port,
                      std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(tcp::v4(), host, std::to_string(port));
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  bool accepted = false;
  stream.async_connect(endpoints, [&](const beast::error_code& error, const tcp::endpoint&) {
    // A passed deadline arrives here as an error too, so it reads the same as a refused
    // connection.
    accepted = !error;
  });
  io.run();
  return accepted;
}

std::optional<unsigned> http_get_status(std::string_view host, std::uint16_t port,
                                        std::string_view target,
                                        std::chrono::milliseconds timeout) {
  asio::io_context io;
  std::optional<unsigned> status;
  asio::co_spawn(io, fetch_status(std::string(host), port, std::string(target), timeout),
                 [&](std::exception_ptr failure, unsigned answered) {
                   // Any exception from the coroutine, a failed name lookup included, ends here
                   // and leaves status empty.
                   if (!failure) status = answered;
                 });
  io.run();
  return status;
}

}  // namespace ostrelo::http
