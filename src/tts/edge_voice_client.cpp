/*
 * Speaks a text through the Edge voice service and hands the answer back chunk by chunk. A request
 * is escaped and cut into parts when it is opened, but nothing is sent until the first call of
 * next(). From then on next() drives everything: it connects for the current part, sends the
 * configuration and the speech message, and returns chunks until the turn ends, then goes on to
 * the following part. Each part has its own WebSocket connection, plain or TLS. Client and streams
 * share one state holding the proxy, the clock, the TLS context and the clock correction, so a
 * correction learnt by one stream serves the others.
 */
#include "tts/edge_voice_client.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/trust_store.hpp"
#include "tts/edge_protocol.hpp"

namespace ostrelo::tts {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = edge::Clock;
using SteadyClock = std::chrono::steady_clock;

// Owned jointly by the client and its streams through shared_ptr, so a stream stays usable after
// the client that opened it is gone.
struct EdgeVoiceClient::Shared {
  Shared(const Config& config, EdgeVoiceOptions options);

  // Held by reference and read at each open(), so the Config must outlive the client's last
  // open(). Streams work from a Settings copy and don't come back to it.
  const Config& config;
  std::optional<platform::ProxyAddress> proxy;
  // Never empty once the constructor has run, so callers invoke it without a test.
  std::function<Clock::time_point()> clock;
  std::string extra_trusted_pem;
  // Seconds to add to the local clock when the token is made. Atomic because several streams may
  // read and replace it at the same time.
  std::atomic<std::int64_t> skew_seconds{0};

  // The TLS settings, made at the first secure connection: loading the trusted roots
  // takes time and memory that a service whose lines all come from the cache never needs.
  // Reading the roots is file and system-store work, so the first call is made on the
  // worker pool (see connect_once).
  ssl::context& tls();

 private:
  std::once_flag tls_once_;
  std::unique_ptr<ssl::context> tls_;
};

namespace {

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so that each step can put its own name into the failure text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr double kDefaultConnectTimeoutSeconds = 10;
constexpr double kDefaultReceiveTimeoutSeconds = 60;

const log::Logger& logger() {
  static const log::Logger instance = log::get("tts.edge");
  return instance;
}

// What one request needs of the configuration, read when it is opened.
struct Settings {
  edge::Endpoint endpoint;
  std::string client_token;
  std::string client_version;
  SteadyClock::duration connect_timeout;
  SteadyClock::duration receive_timeout;
};

// A missing setting and one that is blank after trimming both give the fallback, so "  " counts as
// not set. A value of another type, such as a number, throws instead of being converted.
std::string text_setting(const Config& config, std::string_view key, std::string_view fallback) {
  const Json value = config.get(key);
  if (value.is_null()) return std::string(fallback);
  if (!value.is_string()) throw TtsRuntimeError(fmt::format("the setting {} must be a text", key));
  const auto text = unicode::trim(value.get_ref<const std::string&>());
  return std::string(text.empty() ? fallback : text);
}

// Accepts a finite number above 0 and up to 86400, fractions included: 0.5 becomes 500 ms. The
// bounds are tested before the cast, which keeps NaN, infinity and values too large for the
// clock's duration out of it.
SteadyClock::duration seconds_setting(const Config& config, std::string_view key, double fallback) {
  const Json value = config.get(key, fallback);
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() <= 0 ||
      value.get<double>() > 86400) {
    throw TtsRuntimeError(fmt::format("the setting {} must be a number of seconds above 0", key));
  }
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(value.get<double>()));
}

// Gathers and checks everything before any connection is made, so an unusable setting fails in
// open() and not in the middle of a stream. The result is a snapshot: later changes of the
// configuration reach only requests opened afterwards.
Settings read_settings(const Config& config) {
  Settings settings;
  const auto address = text_setting(config, "edge_tts_endpoint", edge::kDefaultEndpoint);
  auto endpoint = edge::parse_endpoint(address);
  if (!endpoint) {
    throw TtsRuntimeError("the setting edge_tts_endpoint is not a ws:// or wss:// address: " + address);
  }
  settings.endpoint = std::move(*endpoint);
  settings.client_token = text_setting(config, "edge_tts_client_token", edge::kDefaultClientToken);
  settings.client_version = text_setting(config, "edge_tts_client_version", edge::kDefaultClientVersion);
  settings.connect_timeout =
      seconds_setting(config, "edge_tts_connect_timeout_seconds", kDefaultConnectTimeoutSeconds);
  settings.receive_timeout =
      seconds_setting(config, "edge_tts_receive_timeout_seconds", kDefaultReceiveTimeoutSeconds);
  return settings;
}

// Drops needless zeros: 10 seconds read "10 s", two and a half read "2.5 s".
std::string seconds_text(SteadyClock::duration duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

// Tells a literal address from a name, because the TLS server name extension carries host names
// only. Works for IPv6 too, since the endpoint keeps its host without brackets.
bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The handshake was answered with an HTTP status instead of the upgrade.
struct HandshakeRefused : TtsRuntimeError {
  HandshakeRefused(unsigned status, std::string reason, std::optional<Clock::time_point> date)
      : TtsRuntimeError(fmt::format("the voice service refused the connection: HTTP {} {}", status, reason)),
        status(status),
        server_date(date) {}
  unsigned status;
  std::optional<Clock::time_point> server_date;
};

// Throws the failure of one step of the connection with a text that names the step.
void check(const boost::system::error_code& ec, std::string_view step, const Settings& settings) {
  if (!ec) return;
  // An aborted operation counts as a time-out because resolve() enforces its deadline by
  // cancelling the resolver, which then reports operation_aborted. The time named is the whole
  // connection time, not the share of this step.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    throw TtsRuntimeError(fmt::format("{} timed out after {}", step, seconds_text(settings.connect_timeout)));
  }
  throw TtsRuntimeError(fmt::format("{} failed: {}", step, ec.message()));
}

// Resolves a host name within the deadline. The resolver runs on its own thread; on
// time-out it is cancelled so that the caller goes on at once.
asio::awaitable<tcp::resolver::results_type> resolve(const std::string& host, std::uint16_t port,
                                                     SteadyClock::time_point deadline,
                                                     const Settings& settings) {
  auto executor = co_await asio::this_coro::executor;
  // Shared so that the timer's handler can hold a weak pointer. The handler may run after this
  // coroutine has ended, and then finds the resolver gone instead of touching freed memory.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](boost::system::error_code ec) {
    if (ec) return;
    if (auto alive = weak.lock()) alive->cancel();
  });
  auto [ec, results] = co_await resolver->async_resolve(host, std::to_string(port), kTuple);
  timer.cancel();
  check(ec, fmt::format("resolving {}", host), settings);
  co_return results;
}

// Asks the proxy for a tunnel to the endpoint's host and port.
asio::awaitable<void> open_tunnel(beast::tcp_stream& stream, const platform::ProxyAddress& proxy,
                                  const Settings& settings) {
  const auto target = host_port_text(settings.endpoint.host, settings.endpoint.port);
  bhttp::request<bhttp::empty_body> request{bhttp::verb::connect, target, 11};
  request.set(bhttp::field::host, target);
  if (proxy.has_credentials()) {
    request.set(bhttp::field::proxy_authorization, "Basic " + base64::encode(proxy.user + ":" + proxy.password));
  }
  const auto step = fmt::format("opening a tunnel through the proxy {}", proxy.display());
  auto [write_ec, written] = co_await bhttp::async_write(stream, request, kTuple);
  check(write_ec, step, settings);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT has no body
  auto [read_ec, read] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  check(read_ec, step, settings);
  const auto status = parser.get().result_int();
  // Any 2xx status opens the tunnel; others, such as 407 for missing proxy credentials, end the
  // attempt.
  if (status < 200 || status > 299) {
    throw TtsRuntimeError(fmt::format("the proxy {} refused the tunnel to {}: HTTP {} {}", proxy.display(),
                                      target, status, std::string(parser.get().reason())));
  }
  // In TLS and in WebSocket the client speaks first, so nothing may follow the header yet. Bytes
  // read too far would sit in this local buffer and be lost to the next layer.
  if (buffer.size() != 0) throw TtsRuntimeError(step + " failed: the proxy sent data into the tunnel");
}

// One WebSocket connection to the voice service, plain or over TLS.
class Connection {
 public:
  // One complete WebSocket message. The flag decides how edge::interpret_frame() reads the
  // payload, so it must travel with it.
  struct Message {
    std::string payload;
    bool binary = false;
  };

  virtual ~Connection() = default;
  virtual asio::awaitable<void> send_text(const std::string& message) = 0;
  virtual asio::awaitable<Message> read() = 0;
  // The closing handshake; failures are of no interest any more.
  virtual asio::awaitable<void> close() = 0;
};

// Holds the one implementation for both kinds of stream; only the TLS step differs. The order is
// open() once, then send_text() and read(), then close().
template <typename NextLayer>
class WsConnection final : public Connection {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  // The extra arguments go to the WebSocket stream and on to the layers below: an executor for the
  // plain kind, an executor and a TLS context for the other.
  template <typename... Args>
  explicit WsConnection(const Settings& settings, Args&&... args)
      : settings_(settings), ws_(std::forward<Args>(args)...) {}

  asio::awaitable<void> open(const EdgeVoiceClient::Shared& shared, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers);
  asio::awaitable<void> send_text(const std::string& message) override;
  asio::awaitable<Message> read() override;
  asio::awaitable<void> close() override;

 private:
  asio::awaitable<void> connect_tcp(const EdgeVoiceClient::Shared& shared, SteadyClock::time_point deadline);
  asio::awaitable<void> handshake_tls(const EdgeVoiceClient::Shared& shared);

  // A copy, not a reference, because the closing handshake runs in the background and may still
  // need the time-outs after the voice stream has been destroyed.
  Settings settings_;
  websocket::stream<NextLayer> ws_;
};

template <typename NextLayer>
asio::awaitable<void> WsConnection<NextLayer>::connect_tcp(const EdgeVoiceClient::Shared& shared,
                                                           SteadyClock::time_point deadline) {
  const auto& endpoint = settings_.endpoint;
  const bool tunnel = shared.proxy && !platform::is_loopback_host(endpoint.host);
  // Through a tunnel only the proxy's name is resolved here; the service's name goes to the proxy
  // inside the CONNECT request.
  const auto& host = tunnel ? shared.proxy->host : endpoint.host;
  const auto port = tunnel ? shared.proxy->port : endpoint.port;
  const auto addresses = co_await resolve(host, port, deadline, settings_);
  auto& stream = beast::get_lowest_layer(ws_);
  // An absolute time, so it covers the connecting, the tunnel and the TLS handshake together
  // instead of starting anew for each. It stays in force until open() lifts it.
  stream.expires_at(deadline);
  auto [ec, connected] = co_await stream.async_connect(addresses, kTuple);
  check(ec, fmt::format("connecting to {}", host_port_text(host, port)), settings_);
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (tunnel) co_await open_tunnel(stream, *shared.proxy, settings_);
}

template <typename NextLayer>
asio::awaitable<void> WsConnection<NextLayer>::handshake_tls(const EdgeVoiceClient::Shared&) {
  // A plain stream has no TLS layer to configure, so this branch must be discarded at compile
  // time; an ordinary if would not compile for it.
  if constexpr (kTls) {
    const auto& host = settings_.endpoint.host;
    auto& tls = ws_.next_layer();
    if (!is_ip_address(host) && SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()) != 1) {
      throw TtsRuntimeError("cannot set the TLS server name " + host);
    }
    // Verification and the expected name must be set before the handshake starts. The name checked
    // is that of the service even behind a proxy, so the proxy cannot present a certificate of its
    // own.
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(host));
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    check(ec, "the TLS handshake with " + host, settings_);
  }
  // Keeps the plain variant a coroutine, as its branch above is dropped and would leave no other
  // co_ keyword in the body.
  co_return;
}

template <typename NextLayer>
asio::awaitable<void> WsConnection<NextLayer>::open(
    const EdgeVoiceClient::Shared& shared, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // One deadline for all steps, counted afresh at each call, so a second attempt gets the full
  // connection time again. The stream's own timer has to be lifted before the WebSocket time-outs
  // take over, or it would cut off the running speech when the deadline passes.
  const auto deadline = SteadyClock::now() + settings_.connect_timeout;
  co_await connect_tcp(shared, deadline);
  co_await handshake_tls(shared);

  // From here on the WebSocket stream keeps the time: the rest of the connection time
  // for the handshake, then the longest wait between received messages.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts;
  // With 10 s allowed and 9.6 s used, 0.4 s remain for the handshake. When the time is already
  // used up the difference is zero or negative, and the floor of 1 ms makes the handshake time out
  // at once instead of passing on an invalid duration.
  timeouts.handshake_timeout = std::max<SteadyClock::duration>(deadline - SteadyClock::now(),
                                                               std::chrono::milliseconds(1));
  timeouts.idle_timeout = settings_.receive_timeout;
  // Without pings a silent service is not kept alive, so the idle time-out ends the wait and
  // read() reports it.
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  // The headers are captured by value because the stream keeps the decorator beyond this
  // statement.
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));

  websocket::response_type response;
  auto [ec] = co_await ws_.async_handshake(response, settings_.endpoint.host_header, target, kTuple);
  // Any answer but the upgrade lands here with the response filled in, so the status and the
  // server's date can be passed on. Other errors have no usable answer and go to check().
  if (ec == websocket::error::upgrade_declined) {
    std::optional<Clock::time_point> date;
    if (auto field = response.find(bhttp::field::date); field != response.end()) {
      date = edge::parse_http_date(field->value());
    }
    throw HandshakeRefused(response.result_int(), std::string(response.reason()), date);
  }
  check(ec, "the WebSocket handshake with " + settings_.endpoint.host, settings_);
}

// The message is not copied: the caller must keep it alive until the write has finished, as
// start_part() does with its locals.
template <typename NextLayer>
asio::awaitable<void> WsConnection<NextLayer>::send_text(const std::string& message) {
  ws_.text(true);
  auto [ec, written] = co_await ws_.async_write(asio::buffer(message), kTuple);
  if (ec) throw TtsRuntimeError("sending the request to the voice service failed: " + ec.message());
}

template <typename NextLayer>
asio::awaitable<Connection::Message> WsConnection<NextLayer>::read() {
  beast::flat_buffer buffer;
  auto [ec, read] = co_await ws_.async_read(buffer, kTuple);
  // A close is an error even with the normal code, because next() reads only while a turn is still
  // unfinished. The text reads "(close code 1000)" without a reason, and has ": " and the reason
  // after the code when one was given.
  if (ec == websocket::error::closed) {
    const auto& reason = ws_.reason();
    throw TtsRuntimeError(fmt::format("the voice service closed the connection before the end of the speech "
                                      "(close code {}{}{})",
                                      static_cast<unsigned>(reason.code), reason.reason.empty() ? "" : ": ",
                                      std::string(reason.reason.data(), reason.reason.size())));
  }
  if (ec == beast::error::timeout) {
    throw TtsRuntimeError("no message from the voice service for " + seconds_text(settings_.receive_timeout));
  }
  if (ec) throw TtsRuntimeError("the connection to the voice service broke off: " + ec.message());
  co_return Message{beast::buffers_to_string(buffer.data()), ws_.got_binary()};
}

template <typename NextLayer>
asio::awaitable<void> WsConnection<NextLayer>::close() {
  // The handshake time-out also limits the closing handshake. It still holds what was left of the
  // connection deadline, perhaps 1 ms, so the full connection time is restored first.
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = settings_.connect_timeout;
  timeouts.idle_timeout = settings_.receive_timeout;
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
  (void)ec;
}

using PlainConnection = WsConnection<beast::tcp_stream>;
using TlsConnection = WsConnection<ssl::stream<beast::tcp_stream>>;

// Takes the connection by value so that the coroutine itself owns it and keeps it alive until the
// closing handshake has ended.
asio::awaitable<void> close_quietly(std::unique_ptr<Connection> connection) { co_await connection->close(); }

// The chunks of one request: its parts one after the other, each on a connection of
// its own, as the connections' frames arrive.
class EdgeVoiceStream final : public VoiceStream {
 public:
  EdgeVoiceStream(std::shared_ptr<EdgeVoiceClient::Shared> shared, Settings settings, VoiceRequest request,
                  std::vector<std::string> parts)
      : shared_(std::move(shared)),
        settings_(std::move(settings)),
        request_(std::move(request)),
        parts_(std::move(parts)) {}

  ~EdgeVoiceStream() override = default;

  asio::awaitable<std::optional<VoiceChunk>> next() override;

 private:
  asio::awaitable<std::unique_ptr<Connection>> connect();
  asio::awaitable<std::unique_ptr<Connection>> connect_once();
  void correct_clock(const HandshakeRefused& refused);
  asio::awaitable<void> start_part();
  asio::awaitable<void> finish_part();

  std::shared_ptr<EdgeVoiceClient::Shared> shared_;
  Settings settings_;
  VoiceRequest request_;
  std::vector<std::string> parts_;
  // Index of the part being received or, between parts, of the one to start next. It moves on only
  // in finish_part(), so reaching parts_.size() means that all parts came to their end.
  std::size_t next_part_ = 0;
  // Set only while a part is under way; null tells next() to start the next part or to finish.
  std::unique_ptr<Connection> connection_;
  bool part_has_audio_ = false;
  bool failed_ = false;
};

asio::awaitable<std::optional<VoiceChunk>> EdgeVoiceStream::next() {
  if (failed_) throw TtsRuntimeError("the voice stream has already failed");
  try {
    while (true) {
      if (!connection_) {
        // With two parts, next_part_ is 0 and then 1 while they are received. After the second
        // turn it is 2 and the connection is null, so the stream ends here, and does so again on
        // repeated calls.
        if (next_part_ == parts_.size()) co_return std::nullopt;
        co_await start_part();
      }
      const auto message = co_await connection_->read();
      auto event = edge::interpret_frame(message.binary, message.payload);
      if (event.kind == edge::FrameEvent::Kind::chunk) {
        // Word timings and empty audio chunks are still handed on, but do not count as audio: a
        // part that brought nothing else fails at its turn end.
        if (event.chunk.type == "audio" && !event.chunk.data.empty()) part_has_audio_ = true;
        co_return std::move(event.chunk);
      }
      if (event.kind == edge::FrameEvent::Kind::turn_end) {
        // A part without audio would leave a hole in the line: the attempt fails whole.
        if (!part_has_audio_) throw NoAudioError("part " + std::to_string(next_part_ + 1) + " brought no audio");
        co_await finish_part();
      }
    }
  } catch (const edge::ProtocolError& e) {
    failed_ = true;
    connection_.reset();
    throw TtsRuntimeError(std::string("unreadable answer from the voice service: ") + e.what());
  } catch (...) {
    failed_ = true;
    connection_.reset();
    throw;
  }
}

// The configuration must go out before the speech, since it sets the audio format of the answer.
// Both carry the same time, and the part gets a request id of its own, apart from the connection
// id in the handshake address.
asio::awaitable<void> EdgeVoiceStream::start_part() {
  part_has_audio_ = false;
  connection_ = co_await connect();
  const auto now = shared_->clock();
  const auto configuration = edge::config_message(now);
  const auto speech = edge::ssml_message(edge::new_request_id(), now, request_, parts_[next_part_]);
  co_await connection_->send_text(configuration);
  co_await connection_->send_text(speech);
}

asio::awaitable<void> EdgeVoiceStream::finish_part() {
  ++next_part_;
  // The turn is complete: close politely in the background, without holding up the audio.
  auto executor = co_await asio::this_coro::executor;
  // Moving the connection out leaves connection_ null, which is what makes next() go on to the
  // following part. The detached closing has nobody waiting for it, so the next part may connect
  // while this one is still closing.
  asio::co_spawn(executor, close_quietly(std::move(connection_)), asio::detached);
}

// Makes at most two attempts, and the second only after a 403; any other status or failure is
// passed on at once. A second 403 becomes a plain TtsRuntimeError that says the correction did not
// help.
asio::awaitable<std::unique_ptr<Connection>> EdgeVoiceStream::connect() {
  for (int attempt = 1;; ++attempt) {
    try {
      co_return co_await connect_once();
    } catch (const HandshakeRefused& refused) {
      if (refused.status != 403) throw;
      if (attempt == 2) {
        throw TtsRuntimeError(std::string(refused.what()) + ", also after correcting the clock");
      }
      correct_clock(refused);
    }
  }
}

asio::awaitable<std::unique_ptr<Connection>> EdgeVoiceStream::connect_once() {
  auto executor = co_await asio::this_coro::executor;
  // Token, connection id and cookie are made anew at each attempt, so a retry picks up the
  // correction that correct_clock() has just stored.
  const auto gec = edge::gec_token(shared_->clock(), std::chrono::seconds(shared_->skew_seconds.load()),
                                   settings_.client_token);
  const auto target = edge::handshake_target(settings_.endpoint, settings_.client_token,
                                             edge::new_request_id(), gec, settings_.client_version);
  const auto headers = edge::handshake_headers(settings_.client_version, edge::new_muid());
  if (settings_.endpoint.tls) {
    // The lambda holds its own share of the state, so the context being built cannot vanish if the
    // stream is destroyed meanwhile. It returns a pointer so that the context itself is not
    // copied.
    auto load_tls = [shared = shared_] { return &shared->tls(); };
    ssl::context* tls = co_await run_blocking(std::move(load_tls));
    auto connection = std::make_unique<TlsConnection>(settings_, executor, *tls);
    co_await connection->open(*shared_, target, headers);
    co_return connection;
  }
  auto connection = std::make_unique<PlainConnection>(settings_, executor);
  co_await connection->open(*shared_, target, headers);
  co_return connection;
}

// A refused handshake usually means that the local clock is off: the token is made
// from the server's time from now on.
void EdgeVoiceStream::correct_clock(const HandshakeRefused& refused) {
  if (!refused.server_date) {
    logger()->warn("Edge 语音服务拒绝连接 (HTTP 403)，且未给出服务器时间，重试一次");
    return;
  }
  const auto local = std::chrono::floor<std::chrono::seconds>(shared_->clock());
  // Measured against the uncorrected local clock, so the result replaces an earlier correction
  // instead of adding to it. Both times are cut to whole seconds: server 12:00:10 and local
  // 11:59:40.7 give 30, and a local clock that runs ahead gives a negative value.
  const auto skew = std::chrono::floor<std::chrono::seconds>(*refused.server_date) - local;
  shared_->skew_seconds = skew.count();
  logger()->warn("Edge 语音服务拒绝连接 (HTTP 403)，按服务器时间校正时钟偏差 {} 秒后重试", skew.count());
}

}  // namespace

ssl::context& EdgeVoiceClient::Shared::tls() {
  // Concurrent first callers wait for one to build the context. If that throws, for instance on an
  // unreadable certificate, the flag stays unset and the next call tries again; tls_ is assigned
  // last, so a half-made context is never kept.
  std::call_once(tls_once_, [this] {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    http::add_trusted_roots(SSL_CTX_get_cert_store(context->native_handle()), extra_trusted_pem);
    context->set_verify_mode(ssl::verify_peer);
    tls_ = std::move(context);
  });
  return *tls_;
}

EdgeVoiceClient::Shared::Shared(const Config& config, EdgeVoiceOptions options)
    : config(config),
      proxy(std::move(options.proxy)),
      clock(std::move(options.clock)),
      extra_trusted_pem(std::move(options.extra_trusted_pem)) {
  if (!clock) clock = [] { return Clock::now(); };
  // Only HTTP proxies understand the CONNECT request sent by open_tunnel(). One of another scheme
  // is dropped with a warning, and connections then go directly to the service.
  if (proxy && proxy->scheme != "http") {
    logger()->warn("Edge 语音不支持 {} 代理，直连: {}", proxy->scheme, proxy->display());
    proxy.reset();
  } else if (proxy) {
    logger()->info("Edge 语音使用系统代理: {}", proxy->display());
  }
}

EdgeVoiceClient::EdgeVoiceClient(const Config& config)
    : EdgeVoiceClient(config, EdgeVoiceOptions{platform::detect_system_proxy(), {}, {}}) {}

EdgeVoiceClient::EdgeVoiceClient(const Config& config, EdgeVoiceOptions options)
    : shared_(std::make_shared<Shared>(config, std::move(options))) {}

EdgeVoiceClient::~EdgeVoiceClient() = default;

std::unique_ptr<VoiceStream> EdgeVoiceClient::open(VoiceRequest request) {
  auto settings = read_settings(shared_->config);
  // Escaping comes before splitting because the size limit counts escaped bytes: one & grows to
  // the five of &amp;. A text of blanks and control characters alone leaves no part and is refused
  // here.
  auto parts = edge::split_escaped_text(edge::escape_xml(request.text));
  if (parts.empty()) throw TtsArgumentError("EMPTY_TEXT");
  return std::make_unique<EdgeVoiceStream>(shared_, std::move(settings), std::move(request), std::move(parts));
}

// Zero until a 403 answer with a readable date has been seen; positive when the server's clock is
// ahead of the local one.
std::chrono::seconds EdgeVoiceClient::clock_skew() const {
  return std::chrono::seconds(shared_->skew_seconds.load());
}

}  // namespace ostrelo::tts
