// Launcher mode: start the service in the background unless the configured port is
// taken, say so in the log, and end without waiting for the service.
#include "app/application.hpp"
#include "app/logging.hpp"
#include "core/log.hpp"
#include "http/probe.hpp"
#include "service/modes.hpp"
#include "service/run_modes.hpp"

namespace ostrelo::service {
namespace {

constexpr std::chrono::seconds kPortProbeTimeout{1};
constexpr std::chrono::seconds kOwnershipProbeTimeout{2};

const log::Logger& logger() {
  static const log::Logger instance = log::get("launcher");
  return instance;
}

// Whether the listener on the configured port is this service: its "/health" answers 200.
bool port_owned_by_ostrelo(const Config& config) {
  return app::service_health_status(config, kOwnershipProbeTimeout) == 200u;
}

}  // namespace

void launcher_mode() {
  Config& config = Config::instance();
  app::setup_logging(config);
  config.ensure_dirs();
  const std::string host = config.host();
  const std::uint16_t port = app::listen_port(config);

  if (http::tcp_port_accepts(http::reachable_host(host), port, kPortProbeTimeout)) {
    if (port_owned_by_ostrelo(config)) {
      logger()->info("端口 {} 已有 Ostrelo 服务在运行，无需重复启动", port);
    } else {
      logger()->error("{}", app::port_taken_message(port));
    }
    return;
  }
  start_daemon();
  logger()->info("Ostrelo 服务已在后台启动（监听 http://{}:{}，日志: {}）", host, port,
                 logs_label(platform::current_os()));
}

}  // namespace ostrelo::service
