// OstreloService: the packaged executable.
#include "app/application.hpp"
#include "app/logging.hpp"
#include "core/log.hpp"

int main() {
  using namespace ostrelo;
  try {
    Config& config = Config::instance();
    app::Application application(config);
    app::setup_logging(config);
    config.ensure_dirs();
    app::run_server(application);
  } catch (...) {
    log::error_with_trace(log::get("service"), "launcher failed");
  }
  return 0;
}
