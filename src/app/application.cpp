#include "app/application.hpp"

#include <boost/asio/io_context.hpp>

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "ocr/ocr_service.hpp"
#include "ocr/routes.hpp"
#include "platform/platform.hpp"
#include "subtitles/routes.hpp"
#include "tts/audio_cache.hpp"
#include "tts/edge_voice_client.hpp"
#include "tts/routes.hpp"
#include "tts/tts_engine.hpp"

namespace ostrelo::app {
namespace {

// A time limit in seconds; a value that is no number, not above 0 or beyond about 30
// years (which milliseconds could no longer count) leaves the fallback.
std::chrono::milliseconds seconds_setting(const Config& config, std::string_view key,
                                          std::chrono::milliseconds fallback) {
  constexpr double kLongestSeconds = 1e9;
  const Json value = config.get(key);
  if (!value.is_number()) return fallback;
  const double seconds = value.get<double>();
  if (!(seconds > 0) || seconds > kLongestSeconds) return fallback;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// The setting audio_memory_cache_bytes: a whole number of bytes, 0 keeps nothing in memory.
std::size_t audio_memory_budget(const Config& config) {
  const Json value = config.get("audio_memory_cache_bytes", tts::kDefaultAudioMemoryBytes);
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::size_t>();
  return tts::kDefaultAudioMemoryBytes;
}

}  // namespace

Application::Application(Config& config, AppOptions options)
    : config_(config), options_(std::move(options)) {
  if (!options_.terminate) options_.terminate = platform::terminate_self;
  register_core_routes(router_, config_, options_.terminate);
  if (!options_.voice_client) {
    options_.voice_client = std::make_shared<tts::EdgeVoiceClient>(config_);
  }
  tts_engine_ = std::make_unique<tts::EdgeTTSEngine>(options_.voice_client);
  audio_cache_ = std::make_unique<tts::AudioCache>(config_.audio_cache_dir(),
                                                   audio_memory_budget(config_));
  tts::register_tts_routes(router_, config_, *tts_engine_, *audio_cache_);
  subtitle_cache_ = std::make_unique<subtitles::SubtitleCache>(config_.subtitle_cache_dir());
  subtitles::register_routes(router_, *subtitle_cache_);
  // The OCR engine itself is created at the first request that needs it.
  ocr::OcrSettings ocr_settings = ocr::ocr_settings(config_);
  if (!options_.ocr_module.empty()) ocr_settings.module = options_.ocr_module;
  ocr_settings.engine_factory = options_.ocr_engine_factory;
  ocr_service_ = std::make_unique<ocr::OcrService>(std::move(ocr_settings));
  ocr::register_routes(router_, *ocr_service_);
}

Application::~Application() = default;

http::ServerOptions server_options(const Config& config) {
  http::ServerOptions options;
  if (const Json limit = config.get("http_max_body_bytes");
      limit.is_number_integer() && limit.get<std::int64_t>() > 0) {
    options.body_limit = limit.get<std::uint64_t>();
  }
  options.header_timeout =
      seconds_setting(config, "http_header_timeout_seconds", options.header_timeout);
  options.idle_timeout = seconds_setting(config, "http_idle_timeout_seconds", options.idle_timeout);
  return options;
}

std::uint16_t listen_port(const Config& config) {
  const Json port = config.get("port");
  if (!port.is_number_integer() || port.get<std::int64_t>() < 1 ||
      port.get<std::int64_t>() > 65535) {
    throw std::invalid_argument("the configured port is not a port number from 1 to 65535: " +
                                json_text::dump_compact(port));
  }
  return static_cast<std::uint16_t>(port.get<std::int64_t>());
}

void run_server(Application& application) {
  Config& config = application.config();
  boost::asio::io_context loop(1);
  http::Server server(loop, application.router(), server_options(config));
  server.listen(config.host(), listen_port(config));
  http::run_until_signal(loop, server);
}

}  // namespace ostrelo::app
