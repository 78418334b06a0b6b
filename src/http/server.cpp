#include "http/server.hpp"

#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "core/log.hpp"

namespace ostrelo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const log::Logger& logger() {
  static const log::Logger instance = log::get("http.server");
  return instance;
}

using BeastRequest = bhttp::request<bhttp::string_body>;

class BeastHeaders final : public HeaderSource {
 public:
  explicit BeastHeaders(const bhttp::fields& fields) : fields_(fields) {}
  std::optional<std::string_view> find(std::string_view name) const override {
    auto found = fields_.find(name);
    if (found == fields_.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
  }

 private:
  const bhttp::fields& fields_;
};

// Fills path and query from the request target; false when the target is malformed.
bool parse_target(std::string_view target, Request& request) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return false;
  request.path = std::string(parsed->path());
  for (const auto& param : parsed->params(boost::urls::encoding_opts(true))) {
    request.query.emplace_back(std::string(param.key), std::string(param.value));
  }
  return true;
}

bool is_preflight(const BeastRequest& request) {
  return request.method() == bhttp::verb::options &&
         request.find(bhttp::field::origin) != request.end() &&
         request.find(bhttp::field::access_control_request_method) != request.end();
}

Response preflight_answer(const BeastRequest& request) {
  Response response{200, "text/plain; charset=utf-8", "OK", {}};
  response.headers.emplace_back("Access-Control-Allow-Methods",
                                "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  response.headers.emplace_back("Access-Control-Max-Age", "600");
  if (auto asked = request.find(bhttp::field::access_control_request_headers);
      asked != request.end()) {
    response.headers.emplace_back("Access-Control-Allow-Headers", std::string(asked->value()));
  }
  return response;
}

Response error_answer(unsigned status, std::string_view detail) {
  return Response::json(Json{{"detail", detail}}, status);
}

void append_field(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

// Statuses whose answers carry no body and no Content-Length.
bool is_bodiless(unsigned status) { return status < 200 || status == 204 || status == 304; }

// How an answer goes on the wire, as the request it answers asks.
struct Framing {
  bool http10 = false;
  bool cross_origin = false;  // the request carried an Origin
  bool head_only = false;     // HEAD: the body's length without the body
  bool keep_alive = false;
};

Framing framing_of(const BeastRequest& request, bool keep_alive) {
  return Framing{.http10 = request.version() == 10,
                 .cross_origin = request.find(bhttp::field::origin) != request.end(),
                 .head_only = request.method() == bhttp::verb::head,
                 .keep_alive = keep_alive};
}

// The status line and header fields of an answer, in one piece, so that the whole answer
// leaves in one write of two buffers (this head and the body) without a copy of the body.
std::string answer_head(const Response& response, const Framing& framing) {
  std::string head;
  head.reserve(192);
  head.append(framing.http10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(response.status));
  head.append(" ").append(bhttp::obsolete_reason(static_cast<bhttp::status>(response.status)));
  head.append("\r\n");
  append_field(head, "Content-Type", response.content_type);
  for (const auto& [name, value] : response.headers) append_field(head, name, value);
  if (framing.cross_origin) append_field(head, "Access-Control-Allow-Origin", "*");
  if (framing.http10 && framing.keep_alive) append_field(head, "Connection", "keep-alive");
  if (!framing.http10 && !framing.keep_alive) append_field(head, "Connection", "close");
  if (!is_bodiless(response.status)) {
    append_field(head, "Content-Length", std::to_string(response.body.size()));
  }
  head.append("\r\n");
  return head;
}

// The bytes of the body that go on the wire: none for HEAD and for bodiless statuses.
std::string_view body_to_send(const Response& response, const Framing& framing) {
  if (framing.head_only || is_bodiless(response.status)) return {};
  return response.body;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& loop, const Router& router, ServerOptions options)
      : loop(loop), router(router), options(options), acceptor(loop) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<Response> answer(BeastRequest& request);
  asio::awaitable<beast::error_code> write_answer(beast::tcp_stream& stream,
                                                  const Response& response, const Framing& framing);
  // Answers a request that cannot be read, then the connection is closed.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned status,
                               std::string_view detail);

  asio::io_context& loop;
  const Router& router;
  ServerOptions options;
  tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};
};

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or a connection reset before accept: breathe, then go on.
      asio::steady_timer pause(loop, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<Response> Server::Impl::answer(BeastRequest& beast_request) {
  if (is_preflight(beast_request)) co_return preflight_answer(beast_request);
  BeastHeaders headers(beast_request);
  Request request;
  request.method = std::string(beast_request.method_string());
  request.headers = &headers;
  if (!parse_target(beast_request.target(), request)) {
    co_return error_answer(400, "Bad Request");
  }
  request.body = std::move(beast_request.body());
  co_return co_await router.dispatch(request);
}

asio::awaitable<beast::error_code> Server::Impl::write_answer(beast::tcp_stream& stream,
                                                              const Response& response,
                                                              const Framing& framing) {
  const std::string head = answer_head(response, framing);
  const std::array<asio::const_buffer, 2> answer_bytes{asio::buffer(head),
                                                       asio::buffer(body_to_send(response, framing))};
  stream.expires_after(options.write_timeout);
  auto [ec, written] = co_await asio::async_write(stream, answer_bytes, kTuple);
  co_return ec;
}

asio::awaitable<void> Server::Impl::refuse(beast::tcp_stream& stream, unsigned status,
                                           std::string_view detail) {
  const Response response = error_answer(status, detail);
  co_await write_answer(stream, response, Framing{});
}

asio::awaitable<void> Server::Impl::serve(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);
    stream.expires_after(options.header_timeout);
    auto [header_ec, header_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (header_ec == bhttp::error::body_limit) {
      co_await refuse(stream, 413, "Request body too large");
      break;
    }
    if (header_ec == bhttp::error::header_limit) {
      co_await refuse(stream, 431, "Request header fields too large");
      break;
    }
    if (header_ec) {
      const bool malformed =
          header_ec.category() == beast::error_code(bhttp::error::bad_target).category();
      if (malformed &&
          header_ec != bhttp::error::end_of_stream && header_ec != bhttp::error::partial_message) {
        co_await refuse(stream, 400, "Bad Request");
      }
      break;
    }
    if (parser.get()[bhttp::field::expect] == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(options.write_timeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
      if (ec) break;
    }
    if (!parser.is_done()) {
      stream.expires_after(options.body_timeout);
      auto [body_ec, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (body_ec == bhttp::error::body_limit) {
        co_await refuse(stream, 413, "Request body too large");
        break;
      }
      if (body_ec) break;
    }
    BeastRequest request = parser.release();
    stream.expires_never();
    Response response = co_await answer(request);
    const Framing framing = framing_of(request, request.keep_alive() && !stopping);
    const beast::error_code write_ec = co_await write_answer(stream, response, framing);
    if (write_ec || !framing.keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Server::Server(asio::io_context& loop, const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(loop, router, options)) {}

Server::~Server() { stop(); }

void Server::listen(std::string_view host, std::uint16_t port) {
  tcp::resolver resolver(impl_->loop);
  const auto results = resolver.resolve(std::string(host), std::to_string(port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service);
  const tcp::endpoint endpoint = results.begin()->endpoint();
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
#if !defined(_WIN32)
  // On Windows this option would let a second process take the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  logger()->info("HTTP 服务已启动: http://{}:{}", host, this->port());
  asio::co_spawn(impl_->loop, impl_->accept_loop(), asio::detached);
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::stop() {
  impl_->stopping = true;
  asio::dispatch(impl_->loop, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

void run_until_signal(asio::io_context& loop, Server& server) {
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code& ec, int) {
    if (ec) return;
    logger()->info("HTTP 服务停止");
    server.stop();
    loop.stop();
  });
  loop.run();
}

}  // namespace ostrelo::http
