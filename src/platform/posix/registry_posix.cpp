/*
 * Throws ENOSYS instead of returning, so a caller cannot take the value as stored.
 */
#include <cerrno>
#include <system_error>

#include "platform/registry.hpp"

namespace ostrelo::platform {

void set_user_registry_default(const std::wstring&, const std::wstring&) {
  throw std::system_error(ENOSYS, std::generic_category(), "this system has no registry");
}

}  // namespace ostrelo::platform
