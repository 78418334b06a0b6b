#include "app/console.hpp"

#include "app/application.hpp"
#include "app/logging.hpp"
#include "core/log.hpp"
#include "native_host/manifest.hpp"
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
    const auto registered = native_host::register_at_startup(native_host::this_machine());
    if (!registered) return;
    // A copy that took over the ids of the manifest the browsers use already answers the
    // extension; only the placeholder waits for it.
    if (registered->value("extensionId", "") == native_host::kPlaceholderId) {
      logger->info("[NativeHost] 已注册（占位 ID，等待扩展更新）");
    } else {
      logger->info("[NativeHost] 已注册（沿用浏览器已知的扩展 ID，共 {} 个）",
                   registered->value("allowedExtensions", Json::array()).size());
    }
  } catch (const std::exception& failure) {
    logger->warn("[NativeHost] 注册跳过: {}", failure.what());
  }
}

// Says who holds the port: a service of ours that answers "/health" (started in the
// background, or another console), or another program.
void report_port_taken(const Config& config, std::uint16_t port) {
  constexpr std::chrono::seconds kHealthProbeTimeout{2};
  if (service_health_status(config, kHealthProbeTimeout) == 200u) {
    log::get("main")->error("端口 {} 上已有另一个 Ostrelo 服务在运行 (another Ostrelo service already runs on port {})",
                            port, port);
  } else {
    log::get("main")->error("{}", port_taken_message(port));
  }
}

// A console window of its own (opened by a double-click) closes as soon as the program
// ends: it stays until the user has read why.
void keep_own_console_open() {
  log::flush();
  if (platform::console_is_own()) platform::wait_for_enter("按 Enter 键关闭此窗口 (press Enter to close this window)");
}

int run_console(Config& config) {
  try {
    Application application(config);
    platform::disable_console_quickedit();
    platform::use_utf8_console_output();
    setup_logging(config);
    config.ensure_dirs();
    register_native_host_placeholder();
    log_banner(config);
    run_server(application);
    return 0;
  } catch (const PortTaken& taken) {
    report_port_taken(config, taken.port());
  } catch (...) {
    log::error_with_trace(log::get("main"), "服务启动失败");
  }
  return 1;
}

}  // namespace

int console_main() {
  Config& config = Config::instance();
  const int code = run_console(config);
  if (code != 0) keep_own_console_open();
  return code;
}

}  // namespace ostrelo::app
