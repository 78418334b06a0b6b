// The Windows registry of the current user, as far as the service writes it.
#pragma once

#include <string>

namespace ostrelo::platform {

// Creates the key `key_path` under HKEY_CURRENT_USER (or opens it when it exists) and
// sets its default, unnamed value to `value` as REG_SZ. Throws std::system_error with
// the system's error when the key cannot be created or the value cannot be set; on
// systems without a registry it always throws.
void set_user_registry_default(const std::wstring& key_path, const std::wstring& value);

}  // namespace ostrelo::platform
