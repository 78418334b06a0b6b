/*
 * Builds the service as one set of connected objects and runs it. The constructor creates the
 * feature objects in dependency order and registers handlers that refer to them, so those objects
 * must exist before their routes are registered. run_server then takes the port, starts the
 * background work and runs the loop until a signal, when the application is told to stop. Limits
 * and the port come from the configuration: an unusable limit falls back to its default, while an
 * unusable port throws.
 */
#include "app/application.hpp"

#include <limits>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "asr/asr_manager.hpp"
#include "asr/routes.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "core/json_text.hpp"
#include "core/number_setting.hpp"
#include "core/log.hpp"
#include "engines/engine_manager.hpp"
#include "engines/routes.hpp"
#include "http/probe.hpp"
#include "native_host/routes.hpp"
#include "ocr/ocr_service.hpp"
#include "ocr/routes.hpp"
#include "platform/platform.hpp"
#include "platform/proxy.hpp"
#include "read_ahead/read_ahead.hpp"
#include "subtitles/routes.hpp"
#include "translate/routes.hpp"
#include "translate/translation_engine.hpp"
#include "tts/audio_cache.hpp"
#include "tts/edge_voice_client.hpp"
#include "tts/routes.hpp"
#include "tts/shared_syntheses.hpp"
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
  // Written as a negation so that NaN, which fails every comparison, takes the fallback too.
  if (!(seconds > 0) || seconds > kLongestSeconds) return fallback;
  // The fraction counts down to the millisecond: 2.5 gives 2500 ms. At the upper bound, 1e9
  // seconds make 1e12 ms, which a long long holds easily.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// A whole number above 0; anything else leaves the fallback.
std::uint64_t count_setting(const Config& config, std::string_view key, std::uint64_t fallback) {
  // The range ends at the signed maximum because the helper works with signed numbers; a result of
  // at least 1 keeps its value in the cast to unsigned.
  return static_cast<std::uint64_t>(whole_number_setting(config, key, static_cast<std::int64_t>(fallback), 1,
                                                        std::numeric_limits<std::int64_t>::max()));
}

// The setting audio_memory_cache_bytes: a whole number of bytes, 0 keeps nothing in memory.
std::size_t audio_memory_budget(const Config& config) {
  return static_cast<std::size_t>(whole_number_setting(config, "audio_memory_cache_bytes",
                                                      tts::kDefaultAudioMemoryBytes, 0,
                                                      std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// Nothing is served yet while this runs, so a handler may refer to a member that is filled further
// down, as long as that happens before the constructor ends.
Application::Application(Config& config, AppOptions options)
    : config_(config), options_(std::move(options)) {
  if (!options_.terminate) options_.terminate = platform::terminate_self;
  register_core_routes(router_, config_, options_.terminate);
  asr_manager_ = std::make_unique<asr::ASRManager>(config_);
  asr::register_routes(router_, *asr_manager_);
  native_host::register_routes(router_, options_.native_host_machine
                                            ? *options_.native_host_machine
                                            : native_host::this_machine());
  translation_engine_ = std::make_unique<translate::TranslationEngine>(config_);
  // The default goes into options_ itself, so from here on the code uses one client without asking
  // where it came from.
  if (!options_.voice_client) {
    options_.voice_client = std::make_shared<tts::EdgeVoiceClient>(config_);
  }
  tts_engine_ = std::make_unique<tts::EdgeTTSEngine>(options_.voice_client);
  audio_cache_ = std::make_unique<tts::AudioCache>(
      config_.audio_cache_dir(), audio_memory_budget(config_),
      tts::audio_disk_budget_bytes(config_.get("audio_cache_max_mb", tts::kDefaultAudioDiskMegabytes)));
  // Read-ahead joins speech, the subtitle cache and translation; none of them knows of it.
  // Switched off, each speech request makes its own synthesis, as before it.
  const std::size_t read_ahead_lines = read_ahead::lines_setting(config_);
  tts::SpeechOptions speech_options;
  // First half of the read-ahead wiring, needed before the speech routes are registered because
  // they take the options. The second half waits for the subtitle cache.
  if (read_ahead_lines > 0) {
    shared_syntheses_ = std::make_unique<tts::SharedSyntheses>(*tts_engine_, *audio_cache_);
    speech_options.syntheses = shared_syntheses_.get();
    // Looks up read_ahead_ when a line is asked for, not now: the pointer is still null here. Both
    // halves test the same read_ahead_lines, so this callback is never set without the object
    // being created below.
    speech_options.line_asked = [this](const tts::AskedLine& asked) { read_ahead_->line_asked(asked); };
  }
  tts::register_tts_routes(router_, config_, *tts_engine_, *audio_cache_, std::move(speech_options));
  subtitle_cache_ = std::make_unique<subtitles::SubtitleCache>(config_.subtitle_cache_dir());
  subtitles::register_routes(router_, *subtitle_cache_);
  if (read_ahead_lines > 0) {
    // Created before the change callback is set, since that callback uses read_ahead_ without
    // testing it.
    read_ahead_ = std::make_unique<read_ahead::ReadAhead>(read_ahead_lines, *subtitle_cache_, *translation_engine_,
                                                          *shared_syntheses_);
    translation_engine_->keep_recent_answers();
    subtitle_cache_->on_change([this](const std::string& video_id, subtitles::SubtitleCache::Change change) {
      read_ahead_->cue_list_changed(video_id, change);
    });
  }
  // Set before the options are passed on below; a configuration already given by the caller is
  // kept.
  if (!options_.engine_options.config) options_.engine_options.config = &config_;
  engine_manager_ = std::make_unique<engines::EngineManager>(
      options_.engine_defs ? *options_.engine_defs : engines::engine_defs(platform::current_os(), config_),
      config_.cache_dir() / "engines", engines::WallClock{}, options_.engine_options);
  // The lambda holds a plain pointer to the engine manager, so the manager has to be created
  // before this call and must outlive the router's handlers.
  translate::register_routes(
      router_, config_, *translation_engine_,
      [manager = engine_manager_.get()] {
        return manager->effective_running_async(std::string(engines::kHyMt));
      },
      static_cast<std::size_t>(count_setting(config_, "translate_max_text_bytes", translate::kDefaultMaxTextBytes)));
  engines::register_routes(router_, *engine_manager_);
  // The OCR engine itself is created at the first request that needs it.
  ocr::OcrSettings ocr_settings = ocr::ocr_settings(config_);
  if (!options_.ocr_runtime.empty()) ocr_settings.runtime = options_.ocr_runtime;
  ocr_settings.engine_factory = options_.ocr_engine_factory;
  ocr_service_ = std::make_unique<ocr::OcrService>(std::move(ocr_settings));
  ocr::register_routes(router_, *ocr_service_);
}

// Defaulted here rather than in the header, which only forward-declares several of the member
// types: unique_ptr needs the complete type to delete its object.
Application::~Application() = default;

// Both jobs are handed to the loop's executor. The count runs detached, so its completion handler
// is the one place where its failure shows; it is logged and the service goes on.
void Application::start(const boost::asio::any_io_executor& loop) {
  asio::co_spawn(loop, audio_cache_->count_stored_files(), [](std::exception_ptr failure) {
    if (failure) log::error_with_trace(log::get("tts"), "音频缓存统计失败", failure);
  });
  if (read_ahead_) read_ahead_->start(loop);
}

void Application::stop() { ocr_service_->stop(); }

// Each default is the value ServerOptions starts with, passed in as the fallback, so a missing or
// unusable setting leaves that limit as it was.
http::ServerOptions server_options(const Config& config) {
  http::ServerOptions options;
  options.body_limit = count_setting(config, "http_max_body_bytes", options.body_limit);
  options.max_connections = static_cast<std::size_t>(
      count_setting(config, "http_max_connections", options.max_connections));
  options.max_pending_body_bytes =
      count_setting(config, "http_max_pending_body_bytes", options.max_pending_body_bytes);
  // Follows from the configured address and has no setting of its own: a service bound to a
  // loopback address turns the host restriction on.
  options.loopback_hosts_only = platform::is_loopback_host(config.host());
  options.header_timeout =
      seconds_setting(config, "http_header_timeout_seconds", options.header_timeout);
  options.idle_timeout = seconds_setting(config, "http_idle_timeout_seconds", options.idle_timeout);
  options.body_stall_timeout =
      seconds_setting(config, "http_body_stall_seconds", options.body_stall_timeout);
  options.body_min_bytes_per_second =
      count_setting(config, "http_body_min_bytes_per_second", options.body_min_bytes_per_second);
  return options;
}

std::uint16_t listen_port(const Config& config) {
  const Json port = config.get("port");
  // The type is tested first, so 8080.0 and "8080" are refused rather than converted. An unsigned
  // value too large for the signed type turns negative in the conversion and fails the lower
  // bound.
  if (!port.is_number_integer() || port.get<std::int64_t>() < 1 ||
      port.get<std::int64_t>() > 65535) {
    throw std::invalid_argument("the configured port is not a port number from 1 to 65535: " +
                                json_text::dump_compact(port));
  }
  return static_cast<std::uint16_t>(port.get<std::int64_t>());
}

// A bad port setting throws from listen_port instead of giving an empty result, so a caller must
// be ready for std::invalid_argument.
std::optional<unsigned> service_health_status(const Config& config, std::chrono::milliseconds timeout) {
  return http::http_get_status(http::reachable_host(config.host()), listen_port(config), "/health", timeout);
}

PortTaken::PortTaken(std::uint16_t port)
    : std::runtime_error(port_taken_message(port)), port_(port) {}

std::string port_taken_message(std::uint16_t port) {
  return fmt::format("启动失败：端口 {} 已被其他程序占用。请关闭占用该端口的程序后重试。", port);
}

// The order matters: the port is taken before any background work begins, so a start that fails on
// the port leaves the application not started and the data folders untouched.
void run_server(Application& application) {
  Config& config = application.config();
  platform::raise_open_file_limit();
  // Declared before the server, which uses it, and therefore destroyed after it. The hint 1 tells
  // Asio that one thread runs the loop.
  boost::asio::io_context loop(1);
  http::Server server(loop, application.router(), server_options(config));
  const std::uint16_t port = listen_port(config);
  try {
    server.listen(config.host(), port);
  } catch (const boost::system::system_error& failure) {
    // Just this one error becomes PortTaken, which the console reports in its own way; others,
    // such as an address this machine does not have, go on unchanged.
    if (failure.code() == boost::asio::error::address_in_use) throw PortTaken(port);
    throw;
  }
  application.start(loop.get_executor());
  // Only the service that holds the port clears the folders, never a second one that
  // failed to start beside it.
  asio::post(worker_pool(), [root = config.cache_dir()] { remove_leftover_temporaries(root); });
  // Log lines are written by a thread of their own; the start-up's are in the file
  // before the first request is answered, so that whoever reaches the service finds them.
  log::flush();
  // Blocks until the service ends. The callback refers to the application, which belongs to the
  // caller and outlives this call.
  http::run_until_signal(loop, server, [&application] { application.stop(); });
}

void remove_leftover_temporaries(const std::filesystem::path& data_dir) {
  std::size_t removed = 0;
  for (const char* folder : {"", "audio", "subtitles", "engines", "asr"}) {
    removed += files::remove_leftover_temporaries(data_dir / folder);
  }
  // A start that found nothing to remove leaves no line in the log.
  if (removed > 0) log::get("main")->info("已删除遗留的临时文件: {} 个", removed);
}

}  // namespace ostrelo::app
