// Daemon mode, and the two ways the other modes deal with the daemon: start it, ask it.
#include "app/application.hpp"
#include "app/logging.hpp"
#include "http/probe.hpp"
#include "platform/platform.hpp"
#include "service/modes.hpp"

namespace ostrelo::service {

void daemon_mode() {
  Config& config = Config::instance();
  app::Application application(config);
  app::setup_logging(config);
  config.ensure_dirs();
  app::run_server(application);
}

void start_daemon() {
  const auto executable = platform::executable_path();
  platform::spawn_detached(executable, {"--daemon"}, executable.parent_path());
}

std::optional<unsigned> service_health_status(const Config& config,
                                              std::chrono::milliseconds timeout) {
  return http::http_get_status(http::reachable_host(config.host()), app::listen_port(config),
                               "/health", timeout);
}

}  // namespace ostrelo::service
