// Native-host mode: one message in, one message out, and nothing else on standard
// output or standard error, which a browser shows in its console. The configuration is
// read only for the service's address, with every log line switched off; a failure that
// reaches the top-level handler sets logging up again and is logged.
#include "app/application.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "service/modes.hpp"
#include "service/native_messaging.hpp"

namespace ostrelo::service {
namespace {

constexpr std::chrono::seconds kHealthProbeTimeout{2};

bool is_success(std::optional<unsigned> status) {
  return status && *status >= 200 && *status < 300;
}

}  // namespace

void native_host_entry() {
  log::replace_sinks({}, spdlog::level::off);
  consume_native_message(platform::read_stdin);
  native_host_mode();
}

void native_host_mode() {
  const Config& config = Config::instance();
  if (is_success(app::service_health_status(config, kHealthProbeTimeout))) {
    send_native_response(Json{{"status", "already_running"}});
    return;
  }
  start_daemon();
  send_native_response(Json{{"status", "started"}});
}

}  // namespace ostrelo::service
