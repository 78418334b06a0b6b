/*
 * Stands in for the registry where none exists: writing throws ENOSYS, while reading and removing
 * report nothing found, so callers need no platform check.
 */
#include <cerrno>
#include <system_error>

#include "platform/registry.hpp"

namespace ostrelo::platform {

void set_user_registry_default(const std::wstring&, const std::wstring&) {
  throw std::system_error(ENOSYS, std::generic_category(), "this system has no registry");
}

std::optional<std::wstring> user_registry_default(const std::wstring&) { return std::nullopt; }

bool remove_user_registry_key(const std::wstring&) { return false; }

}  // namespace ostrelo::platform
