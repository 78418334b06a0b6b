// ostrelo-console: the service in the foreground of a console window.
#include "app/console.hpp"
#include "platform/platform.hpp"

int main() {
  ostrelo::platform::tune_memory_allocator();
  return ostrelo::app::console_main();
}
