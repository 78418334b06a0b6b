// The assembly: the shared single instances, created in their order, and the router
// with every endpoint of the service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "core/config.hpp"
#include "engines/engine_manager.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "native_host/registration.hpp"
#include "ocr/engine.hpp"

namespace ostrelo::tts {
class VoiceClient;
class TTSEngine;
class AudioCache;
class SharedSyntheses;
}  // namespace ostrelo::tts

namespace ostrelo::read_ahead {
class ReadAhead;
}

namespace ostrelo::subtitles {
class SubtitleCache;
}

namespace ostrelo::asr {
class ASRManager;
}

namespace ostrelo::translate {
class TranslationEngine;
}

namespace ostrelo::ocr {
class OcrService;
}

namespace ostrelo::app {

inline constexpr std::string_view kServiceTitle = "Kelunda Ostrelo 本地服务";
inline constexpr std::string_view kServiceVersion = "0.1.0";

struct AppOptions {
  // What the shutdown endpoint does once it has answered: by default the process sends
  // itself the termination signal. Tests put a stand-in here.
  std::function<void()> terminate = {};
  // The client of the online voice service; by default the Edge voice client. Tests put
  // a scripted client here.
  std::shared_ptr<tts::VoiceClient> voice_client = {};
  // Where the native host registration writes; by default this machine. Tests put a
  // temporary folder, home and registry here.
  std::optional<native_host::Machine> native_host_machine = {};
  // The local engines' catalogue and options; by default this platform's catalogue, this
  // executable and the service's configuration. Tests put stand-ins here.
  std::optional<std::vector<engines::EngineDef>> engine_defs = {};
  engines::EngineOptions engine_options = {};
  // The ONNX Runtime library of the OCR engine; by default the one beside the executable.
  std::filesystem::path ocr_runtime = {};
  // Creates OCR engine instances; by default the PP-OCR engine on that runtime. Tests put
  // a scripted engine here.
  ocr::EngineFactory ocr_engine_factory = {};
};

class Application {
 public:
  explicit Application(Config& config, AppOptions options = {});
  ~Application();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Starts the work that goes on beside the requests once the loop runs: the audio
  // cache's count of its files, and read-ahead. Call once, with the loop that serves the
  // router.
  void start(const boost::asio::any_io_executor& loop);

  // The service is stopping: work queued on the worker pool that may be dropped does not
  // begin (OCR requests not yet decoding), so that the stop waits only for work under way.
  void stop();

  const http::Router& router() const { return router_; }
  Config& config() { return config_; }

 private:
  Config& config_;
  AppOptions options_;
  std::unique_ptr<asr::ASRManager> asr_manager_;
  std::unique_ptr<translate::TranslationEngine> translation_engine_;
  std::unique_ptr<tts::TTSEngine> tts_engine_;
  std::unique_ptr<tts::AudioCache> audio_cache_;
  std::unique_ptr<tts::SharedSyntheses> shared_syntheses_;  // with read-ahead only
  std::unique_ptr<subtitles::SubtitleCache> subtitle_cache_;
  std::unique_ptr<read_ahead::ReadAhead> read_ahead_;  // none when tts_read_ahead is 0
  std::unique_ptr<engines::EngineManager> engine_manager_;
  std::unique_ptr<ocr::OcrService> ocr_service_;
  http::Router router_;
};

// The general endpoints: "/", "/health" and "/api/v1/shutdown".
void register_core_routes(http::Router& router, Config& config,
                          std::function<void()> terminate);

// Server limits, with overrides from the configuration.
http::ServerOptions server_options(const Config& config);

// The configured `port`, checked: an integer from 1 to 65535. Throws
// std::invalid_argument for anything else, rather than serving or probing another port.
std::uint16_t listen_port(const Config& config);

// The status that "/health" of the configured service answers within the time-out;
// nothing when it does not answer.
std::optional<unsigned> service_health_status(const Config& config, std::chrono::milliseconds timeout);

// Another program holds the port that the service was to listen on.
class PortTaken : public std::runtime_error {
 public:
  explicit PortTaken(std::uint16_t port);
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

// The line that tells the user another program holds the port, as the launcher and a
// service that cannot listen log it.
std::string port_taken_message(std::uint16_t port);

// Serves the application on the configured host and port until SIGINT or SIGTERM.
// Throws PortTaken when another program holds the port, and the failure itself when
// the address cannot be used for another reason.
void run_server(Application& application);

// Removes the temporary files that a process ended mid-write left in the data directory
// and the folders the service writes; run once the service holds its port.
void remove_leftover_temporaries(const std::filesystem::path& data_dir);

}  // namespace ostrelo::app
