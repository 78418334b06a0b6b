#include "app/console.hpp"

#include "app/application.hpp"
#include "app/logging.hpp"
#include "core/log.hpp"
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

}  // namespace

int console_main() {
  try {
    Config& config = Config::instance();
    Application application(config);
    platform::disable_console_quickedit();
    platform::use_utf8_console_output();
    setup_logging(config);
    config.ensure_dirs();
    log_banner(config);
    run_server(application);
    return 0;
  } catch (...) {
    log::error_with_trace(log::get("main"), "服务启动失败");
    return 1;
  }
}

}  // namespace ostrelo::app
