#include "tts/edge_voice_client.hpp"

#include <atomic>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "tts/edge_protocol.hpp"
#include "tts/voice_socket.hpp"

namespace ostrelo::tts {

using Clock = edge::Clock;
using SteadyClock = std::chrono::steady_clock;

struct EdgeVoiceClient::Shared {
  Shared(const Config& config, EdgeVoiceOptions options);

  const Config& config;
  std::function<Clock::time_point()> clock;
  std::atomic<std::int64_t> skew_seconds{0};
  std::unique_ptr<VoiceTransport> transport;
};

namespace {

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

asio::awaitable<void> close_quietly(std::unique_ptr<VoiceSocket> connection) { co_await connection->close(); }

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
  asio::awaitable<std::unique_ptr<VoiceSocket>> connect();
  asio::awaitable<std::unique_ptr<VoiceSocket>> connect_once();
  void correct_clock(const HandshakeRefused& refused);
  asio::awaitable<void> start_part();
  asio::awaitable<void> finish_part();

  std::shared_ptr<EdgeVoiceClient::Shared> shared_;
  Settings settings_;
  VoiceRequest request_;
  std::vector<std::string> parts_;
  std::size_t next_part_ = 0;
  std::unique_ptr<VoiceSocket> connection_;
  bool part_has_audio_ = false;
  bool failed_ = false;
};

asio::awaitable<std::optional<VoiceChunk>> EdgeVoiceStream::next() {
  if (failed_) throw TtsRuntimeError("the voice stream has already failed");
  try {
    while (true) {
      if (!connection_) {
        if (next_part_ == parts_.size()) co_return std::nullopt;
        co_await start_part();
      }
      const auto message = co_await connection_->receive();
      auto event = edge::interpret_frame(message.binary, message.payload);
      if (event.kind == edge::FrameEvent::Kind::chunk) {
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

asio::awaitable<std::unique_ptr<VoiceSocket>> EdgeVoiceStream::connect() {
  for (int attempt = 1;; ++attempt) {
    try {
      co_return co_await connect_once();
    } catch (const HandshakeRefused& refused) {
      if (refused.status() != 403) throw;
      if (attempt == 2) {
        throw TtsRuntimeError(std::string(refused.what()) + ", also after correcting the clock");
      }
      correct_clock(refused);
    }
  }
}

asio::awaitable<std::unique_ptr<VoiceSocket>> EdgeVoiceStream::connect_once() {
  const auto gec = edge::gec_token(shared_->clock(), std::chrono::seconds(shared_->skew_seconds.load()),
                                   settings_.client_token);
  VoiceConnectRequest request;
  request.endpoint = settings_.endpoint;
  request.target = edge::handshake_target(settings_.endpoint, settings_.client_token, edge::new_request_id(), gec,
                                          settings_.client_version);
  request.headers = edge::handshake_headers(settings_.client_version, edge::new_muid());
  request.connect_timeout = settings_.connect_timeout;
  request.receive_timeout = settings_.receive_timeout;
  co_return co_await shared_->transport->connect(request);
}

// A refused handshake usually means that the local clock is off: the token is made
// from the server's time from now on.
void EdgeVoiceStream::correct_clock(const HandshakeRefused& refused) {
  if (!refused.server_date()) {
    logger()->warn("Edge 语音服务拒绝连接 (HTTP 403)，且未给出服务器时间，重试一次");
    return;
  }
  const auto local = std::chrono::floor<std::chrono::seconds>(shared_->clock());
  const auto skew = std::chrono::floor<std::chrono::seconds>(*refused.server_date()) - local;
  shared_->skew_seconds = skew.count();
  logger()->warn("Edge 语音服务拒绝连接 (HTTP 403)，按服务器时间校正时钟偏差 {} 秒后重试", skew.count());
}

}  // namespace

EdgeVoiceClient::Shared::Shared(const Config& config, EdgeVoiceOptions options)
    : config(config), clock(std::move(options.clock)) {
  if (!clock) clock = [] { return Clock::now(); };
  auto& proxy = options.proxy;
  if (proxy && proxy->scheme != "http") {
    logger()->warn("Edge 语音不支持 {} 代理，直连: {}", proxy->scheme, proxy->display());
    proxy.reset();
  } else if (proxy) {
    logger()->info("Edge 语音使用系统代理: {}", proxy->display());
  }
  transport = make_voice_transport(VoiceTransportOptions{std::move(proxy), std::move(options.extra_trusted_pem)});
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
