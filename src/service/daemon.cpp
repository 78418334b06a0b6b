// Daemon mode, and the two ways the other modes deal with the daemon: start it, ask it.
#include "app/application.hpp"
#include "app/logging.hpp"
#include "core/log.hpp"
#include "native_host/registration.hpp"
#include "platform/platform.hpp"
#include "service/modes.hpp"

namespace ostrelo::service {
namespace {

// Writes the placeholder registration when no manifest is there yet. The daemon runs
// without a console, and a folder it may not write to must not keep it from serving:
// every failure is passed over without a message.
void register_native_host_placeholder() noexcept {
  try {
    native_host::register_at_startup(native_host::this_machine());
  } catch (...) {
  }
}

}  // namespace

void daemon_mode() {
  Config& config = Config::instance();
  app::Application application(config);
  app::setup_logging(config);
  config.ensure_dirs();
  register_native_host_placeholder();
  try {
    app::run_server(application);
  } catch (const app::PortTaken& taken) {
    // Started while another program holds the port (by a browser, or beside a service on
    // another port): the user's word for it, not a failure trace.
    log::get("launcher")->error("{}", taken.what());
  }
}

void start_daemon() {
  const auto executable = platform::executable_path();
  platform::spawn_detached(executable, {"--daemon"}, executable.parent_path());
}

}  // namespace ostrelo::service
