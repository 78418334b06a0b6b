#include "platform/tls_roots.hpp"

namespace ostrelo::platform {

// OpenSSL's default verify paths are the system's trusted roots here.
std::vector<std::string> system_root_certificates() { return {}; }

}  // namespace ostrelo::platform
