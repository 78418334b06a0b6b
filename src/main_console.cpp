// ostrelo-console: the service in the foreground of a console window.
#include <span>
#include <string_view>
#include <vector>

#include "app/console.hpp"
#include "platform/platform.hpp"
#include "service/modes.hpp"
#include "service/run_modes.hpp"

int main(int argc, char** argv) {
  ostrelo::platform::tune_memory_allocator();
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  // The engine installer runs the service's own executable with "-m pip install ..." to
  // fetch uv. The console answers it as the packaged executable does, rather than
  // starting a second service beside the one that runs the installer.
  if (ostrelo::service::select_run_mode(arguments) == ostrelo::service::RunMode::pip_front_end) {
    return ostrelo::service::pip_front_end(std::span(arguments).subspan(2));
  }
  return ostrelo::app::console_main();
}
