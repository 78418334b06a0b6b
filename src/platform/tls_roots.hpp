// Root certificates that the operating system trusts, for TLS clients whose own
// library does not read the system's store.
#pragma once

#include <string>
#include <vector>

namespace ostrelo::platform {

// The DER bytes of each certificate in the system's trusted root store (Windows); empty
// where the TLS library already finds the system's roots by itself. Never throws.
std::vector<std::string> system_root_certificates();

}  // namespace ostrelo::platform
