/*
 * Brings the service up in a terminal: it builds the application from the process-wide
 * configuration, prepares console, log and folders, and then blocks in run_server. Logging has to
 * be set up before the registration and the banner, or their lines would miss the log file. An
 * exception from any of these steps is logged and becomes exit code 1.
 */
#include "app/console.hpp"

#include "app/application.hpp"
#include "app/logging.hpp"
#include "core/log.hpp"
#include "native_host/registration.hpp"
#include "platform/platform.hpp"

namespace ostrelo::app {
namespace {

void log_banner(const Config& config) {
  const auto logger = log::get("main");
  const std::string rule(50, '=');
  logger->info("{}", rule);
  logger->info("{} v{}", kServiceTitle, kServiceVersion);
  logger->info("监听地址: http://{}:{}", config.host(), config.port());
  logger->info("TTS 引擎: edge-tts");
  logger->info("默认音色: {}", config.voice());
  logger->info("缓存目录: {}", platform::path_to_utf8(config.cache_dir()));
  logger->info("{}", rule);
}

// Writes the placeholder registration when no manifest is there yet, and says how it
// went; a failure does not stop the start.
void register_native_host_placeholder() {
  const auto logger = log::get("main");
  try {
    if (native_host::register_at_startup(native_host::this_machine())) {
      logger->info("[NativeHost] 已注册（占位 ID，等待扩展更新）");
    }
  } catch (const std::exception& failure) {
    logger->warn("[NativeHost] 注册跳过: {}", failure.what());
  }
}

}  // namespace

int console_main() {
  try {
    Config& config = Config::instance();
    Application application(config);
    platform::disable_console_quickedit();
    platform::use_utf8_console_output();
    // The application already exists here, so whatever its constructors logged went to the earlier
    // sinks.
    setup_logging(config);
    config.ensure_dirs();
    register_native_host_placeholder();
    log_banner(config);
    run_server(application);
    return 0;
  } catch (...) {
    // When setup_logging itself failed, this still reaches the sinks that were in place before.
    log::error_with_trace(log::get("main"), "服务启动失败");
    return 1;
  }
}

}  // namespace ostrelo::app
