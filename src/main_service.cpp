// OstreloService: the packaged executable that users and browsers start.
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "service/run_modes.hpp"

int main(int argc, char** argv) {
  ostrelo::platform::tune_memory_allocator();
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return ostrelo::service::service_main(arguments);
}
