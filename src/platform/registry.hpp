// The Windows registry of the current user, as far as the service writes it.
#pragma once

#include <optional>
#include <string>

namespace ostrelo::platform {

// Creates the key `key_path` under HKEY_CURRENT_USER (or opens it when it exists) and
// sets its default, unnamed value to `value` as REG_SZ. Throws std::system_error with
// the system's error when the key cannot be created or the value cannot be set; on
// systems without a registry it always throws.
void set_user_registry_default(const std::wstring& key_path, const std::wstring& value);

// The default value of the key `key_path` under HKEY_CURRENT_USER when it is text
// (REG_SZ); nothing when the key, its default value or text is missing, or on systems
// without a registry. Throws std::system_error for any other failure.
std::optional<std::wstring> user_registry_default(const std::wstring& key_path);

// Removes the key `key_path` under HKEY_CURRENT_USER, which holds no keys of its own.
// False when it is not there, or on systems without a registry. Throws
// std::system_error when it is there and cannot be removed.
bool remove_user_registry_key(const std::wstring& key_path);

}  // namespace ostrelo::platform
