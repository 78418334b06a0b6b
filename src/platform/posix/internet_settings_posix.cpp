#include "platform/proxy.hpp"

namespace ostrelo::platform {

// Only Windows keeps a proxy in the user's Internet settings; elsewhere the environment
// is the one source.
std::optional<std::string> internet_settings_proxy_server() noexcept { return std::nullopt; }

}  // namespace ostrelo::platform
