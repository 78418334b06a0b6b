// The voice WebSocket on Beast, over OpenSSL for wss:// (outside Windows).
#include <mutex>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/base64.hpp"
#include "core/host_port.hpp"
#include "http/trust_store.hpp"
#include "tts/voice_socket.hpp"

namespace ostrelo::tts {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Makes an operation hand back its error code as the first tuple element instead of throwing, so
// that each step can word its own failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Throws the failure of one step of the connection with a text that names the step.
void check(const boost::system::error_code& ec, std::string_view step, const VoiceConnectRequest& request) {
  if (!ec) return;
  // An aborted operation counts as a time-out because the timer in resolve() ends a slow lookup by
  // cancelling it. The text names the whole connect limit, not the share that was left for this
  // step.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    throw TtsRuntimeError(fmt::format("{} timed out after {}", step, seconds_text(request.connect_timeout)));
  }
  throw TtsRuntimeError(fmt::format("{} failed: {}", step, ec.message()));
}

// Resolves a host name within the deadline. The resolver runs on its own thread; on
// time-out it is cancelled so that the caller goes on at once.
asio::awaitable<tcp::resolver::results_type> resolve(const std::string& host, std::uint16_t port,
                                                     SteadyClock::time_point deadline,
                                                     const VoiceConnectRequest& request) {
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer timer(executor, deadline);
  // The handler holds the resolver weakly, so a pending timer neither keeps it alive nor touches
  // one that is gone.
  timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](boost::system::error_code ec) {
    // An error here means that the timer was cancelled, as it is when the lookup ends first.
    if (ec) return;
    if (auto alive = weak.lock()) alive->cancel();
  });
  auto [ec, results] = co_await resolver->async_resolve(host, std::to_string(port), kTuple);
  timer.cancel();
  check(ec, fmt::format("resolving {}", host), request);
  co_return results;
}

// Asks the proxy for a tunnel to the endpoint's host and port.
asio::awaitable<void> open_tunnel(beast::tcp_stream& stream, const platform::ProxyAddress& proxy,
                                  const VoiceConnectRequest& voice) {
  const auto target = host_port_text(voice.endpoint.host, voice.endpoint.port);
  // 11 is Beast's way of writing HTTP/1.1. CONNECT takes host and port as its target instead of a
  // path.
  bhttp::request<bhttp::empty_body> request{bhttp::verb::connect, target, 11};
  request.set(bhttp::field::host, target);
  if (proxy.has_credentials()) {
    request.set(bhttp::field::proxy_authorization, "Basic " + base64::encode(proxy.user + ":" + proxy.password));
  }
  const auto step = fmt::format("opening a tunnel through the proxy {}", proxy.display());
  auto [write_ec, written] = co_await bhttp::async_write(stream, request, kTuple);
  check(write_ec, step, voice);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT has no body
  auto [read_ec, read] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  check(read_ec, step, voice);
  const auto status = parser.get().result_int();
  // Any 2xx status opens the tunnel, not 200 alone.
  if (status < 200 || status > 299) {
    throw TtsRuntimeError(fmt::format("the proxy {} refused the tunnel to {}: HTTP {} {}", proxy.display(),
                                      target, status, std::string(parser.get().reason())));
  }
  // Bytes read past the header would stay in this local buffer and be lost to the stream that
  // reads next. None are due, since the client speaks first in both TLS and the WebSocket
  // handshake.
  if (buffer.size() != 0) throw TtsRuntimeError(step + " failed: the proxy sent data into the tunnel");
}

// One WebSocket connection to the voice service, plain or over TLS.
template <typename NextLayer>
class BeastSocket final : public VoiceSocket {
 public:
  // Tells the two instantiations apart at compile time; any next layer but the bare TCP stream is
  // taken as TLS.
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  // The extra arguments go through the WebSocket stream to its next layer: an executor for a plain
  // socket, an executor and a TLS context for a secure one.
  template <typename... Args>
  explicit BeastSocket(const VoiceConnectRequest& request, Args&&... args)
      : request_(request), ws_(std::forward<Args>(args)...) {}

  asio::awaitable<void> open(const std::optional<platform::ProxyAddress>& proxy);
  asio::awaitable<void> send_text(const std::string& message) override;
  asio::awaitable<VoiceMessage> receive() override;
  asio::awaitable<void> close() override;

 private:
  asio::awaitable<void> connect_tcp(const std::optional<platform::ProxyAddress>& proxy,
                                    SteadyClock::time_point deadline);
  asio::awaitable<void> handshake_tls();

  // A copy, because receive() and close() read the time limits long after the connect call that
  // brought the request has ended.
  VoiceConnectRequest request_;
  websocket::stream<NextLayer> ws_;
};

template <typename NextLayer>
asio::awaitable<void> BeastSocket<NextLayer>::connect_tcp(const std::optional<platform::ProxyAddress>& proxy,
                                                          SteadyClock::time_point deadline) {
  const auto& endpoint = request_.endpoint;
  // Through a tunnel only the proxy's name is resolved here; the endpoint's name goes to the proxy
  // as text.
  const bool tunnel = proxy && !platform::is_loopback_host(endpoint.host);
  const auto& host = tunnel ? proxy->host : endpoint.host;
  const auto port = tunnel ? proxy->port : endpoint.port;
  const auto addresses = co_await resolve(host, port, deadline, request_);
  auto& stream = beast::get_lowest_layer(ws_);
  // The expiry is a point in time on the lowest layer, so it also bounds the tunnel request and
  // the TLS handshake that follow, until open() lifts it.
  stream.expires_at(deadline);
  auto [ec, connected] = co_await stream.async_connect(addresses, kTuple);
  check(ec, fmt::format("connecting to {}", host_port_text(host, port)), request_);
  // Lets small messages leave at once instead of waiting to be joined with later ones. The error
  // code keeps a failure from throwing, and the connection goes on without the option.
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (tunnel) co_await open_tunnel(stream, *proxy, request_);
}

template <typename NextLayer>
asio::awaitable<void> BeastSocket<NextLayer>::handshake_tls() {
  if constexpr (kTls) {
    const auto& host = request_.endpoint.host;
    auto& tls = ws_.next_layer();
    // The server name travels in the first handshake message, so it must be set before the
    // handshake starts. Server name indication takes host names only, hence the exception for IP
    // addresses.
    if (!is_ip_address(host) && SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()) != 1) {
      throw TtsRuntimeError("cannot set the TLS server name " + host);
    }
    tls.set_verify_mode(ssl::verify_peer);
    // Chain verification alone would accept a valid certificate of some other host. The name
    // checked is the endpoint's, even when the connection runs through a proxy.
    tls.set_verify_callback(ssl::host_name_verification(host));
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    check(ec, "the TLS handshake with " + host, request_);
  }
  // Keeps this a coroutine in the plain instantiation, where the block above is discarded.
  co_return;
}

template <typename NextLayer>
asio::awaitable<void> BeastSocket<NextLayer>::open(const std::optional<platform::ProxyAddress>& proxy) {
  // Fixed once, so that the steps share one time limit instead of each getting a full one.
  const auto deadline = SteadyClock::now() + request_.connect_timeout;
  co_await connect_tcp(proxy, deadline);
  co_await handshake_tls();

  // From here on the WebSocket stream keeps the time: the rest of the connection time
  // for the handshake, then the longest wait between received messages.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts;
  // With a limit of 10 s and 4 s spent so far, the handshake gets 6 s. The floor of 1 ms covers a
  // deadline that has just passed, which would otherwise give a zero or negative time.
  timeouts.handshake_timeout = std::max<SteadyClock::duration>(deadline - SteadyClock::now(),
                                                               std::chrono::milliseconds(1));
  timeouts.idle_timeout = request_.receive_timeout;
  // With pings on, the pongs of a silent but reachable service would count as activity and the
  // idle limit would not end the wait.
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  // The stream keeps this callback, so it owns a copy of the headers. Setting a field replaces one
  // of the same name, so for a repeated name the last value counts.
  ws_.set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));

  websocket::response_type response;
  auto [ec] = co_await ws_.async_handshake(response, request_.endpoint.host_header, request_.target, kTuple);
  // Here the service did answer over HTTP, so the response holds a status and perhaps a date for
  // the caller. Other errors go through check() below.
  if (ec == websocket::error::upgrade_declined) {
    std::optional<edge::Clock::time_point> date;
    if (auto field = response.find(bhttp::field::date); field != response.end()) {
      date = edge::parse_http_date(field->value());
    }
    throw HandshakeRefused(response.result_int(), response.reason(), date);
  }
  check(ec, "the WebSocket handshake with " + request_.endpoint.host, request_);
}

template <typename NextLayer>
asio::awaitable<void> BeastSocket<NextLayer>::send_text(const std::string& message) {
  // Chosen before the write, since it decides the type the message is sent as.
  ws_.text(true);
  // The buffer only refers to the message, so the caller's string must stay alive and unchanged
  // until this completes.
  auto [ec, written] = co_await ws_.async_write(asio::buffer(message), kTuple);
  if (ec) throw TtsRuntimeError(send_failed_text(ec.message()));
}

template <typename NextLayer>
asio::awaitable<VoiceMessage> BeastSocket<NextLayer>::receive() {
  // A new buffer for each call, so that the payload holds exactly one message; the read joins the
  // frames of a split one.
  beast::flat_buffer buffer;
  auto [ec, read] = co_await ws_.async_read(buffer, kTuple);
  // Handled ahead of the general case because the close code and reason are there to be reported
  // only after a close frame.
  if (ec == websocket::error::closed) {
    const auto& reason = ws_.reason();
    throw TtsRuntimeError(closed_by_service_text(static_cast<unsigned>(reason.code),
                                                 std::string_view(reason.reason.data(), reason.reason.size())));
  }
  if (ec == beast::error::timeout) {
    throw TtsRuntimeError(silence_text(request_.receive_timeout));
  }
  if (ec) throw TtsRuntimeError(broke_off_text(ec.message()));
  co_return VoiceMessage{beast::buffers_to_string(buffer.data()), ws_.got_binary()};
}

template <typename NextLayer>
asio::awaitable<void> BeastSocket<NextLayer>::close() {
  // The closing handshake runs under the handshake limit, which open() had cut down to what was
  // left of the connect time, perhaps 1 ms. It gets the full connect time again here.
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = request_.connect_timeout;
  timeouts.idle_timeout = request_.receive_timeout;
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
  (void)ec;
}

using PlainSocket = BeastSocket<beast::tcp_stream>;
using TlsSocket = BeastSocket<ssl::stream<beast::tcp_stream>>;

class BeastTransport final : public VoiceTransport {
 public:
  // The options sit in a shared block so that a job on the worker pool can hold on to them by
  // itself.
  explicit BeastTransport(VoiceTransportOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

  asio::awaitable<std::unique_ptr<VoiceSocket>> connect(const VoiceConnectRequest& request) override;

 private:
  struct Shared {
    explicit Shared(VoiceTransportOptions options_in) : options(std::move(options_in)) {}

    // The TLS settings, made at the first secure connection: loading the trusted roots
    // takes time and memory that a service whose lines all come from the cache never
    // needs. Reading the roots is file and system-store work, so the first call is made
    // on the worker pool.
    ssl::context& tls();

    VoiceTransportOptions options;
    std::once_flag tls_once;
    std::unique_ptr<ssl::context> tls_context;
  };

  std::shared_ptr<Shared> shared_;
};

ssl::context& BeastTransport::Shared::tls() {
  // Connections opened at the same time may get here on several threads: one builds the context
  // and the others wait for it. If building throws, the flag stays unset and the next connection
  // tries again.
  std::call_once(tls_once, [this] {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    // Rules out every protocol version below TLS 1.2.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    http::add_trusted_roots(SSL_CTX_get_cert_store(context->native_handle()), options.extra_trusted_pem);
    context->set_verify_mode(ssl::verify_peer);
    // Stored last, so that a context whose roots failed to load is not kept.
    tls_context = std::move(context);
  });
  return *tls_context;
}

asio::awaitable<std::unique_ptr<VoiceSocket>> BeastTransport::connect(const VoiceConnectRequest& request) {
  auto executor = co_await asio::this_coro::executor;
  if (request.endpoint.tls) {
    // The job owns a share of the settings, so they outlive the transport if it is destroyed while
    // the roots are loading.
    auto load_tls = [shared = shared_] { return &shared->tls(); };
    ssl::context* tls = co_await run_blocking(std::move(load_tls));
    auto socket = std::make_unique<TlsSocket>(request, executor, *tls);
    // The socket is handed out only once it is open; if opening throws, it is destroyed on the way
    // out and the connection with it.
    co_await socket->open(shared_->options.proxy);
    co_return socket;
  }
  // A plain connection does not touch the TLS settings, so no roots are loaded for it.
  auto socket = std::make_unique<PlainSocket>(request, executor);
  co_await socket->open(shared_->options.proxy);
  co_return socket;
}

}  // namespace

// Neither connects nor loads certificates; both wait for a call to connect().
std::unique_ptr<VoiceTransport> make_voice_transport(VoiceTransportOptions options) {
  return std::make_unique<BeastTransport>(std::move(options));
}

}  // namespace ostrelo::tts
