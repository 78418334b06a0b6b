/*
 * Keeps one text per key under HKEY_CURRENT_USER, in the key's unnamed default value. The registry
 * calls return their status rather than set GetLastError, so each function passes that status on
 * to win32::throw_error. For reading and deleting, an absent key is an ordinary result and not an
 * exception.
 */
#include <windows.h>

#include "platform/registry.hpp"
#include "platform/win32/win32_common.hpp"

namespace ostrelo::platform {

void set_user_registry_default(const std::wstring& key_path, const std::wstring& value) {
  HKEY key = nullptr;
  // Opens the key when it exists, else creates it with any missing parents, so a repeated call
  // just overwrites the value.
  const LSTATUS created =
      RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) win32::throw_error(static_cast<DWORD>(created), "RegCreateKeyExW");
  // REG_SZ data is the text with its terminating null, counted in bytes.
  const auto size = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const LSTATUS set = RegSetValueExW(key, nullptr, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(value.c_str()), size);
  // Closed before the status is checked: throw_error does not return, and the handle would leak.
  RegCloseKey(key);
  if (set != ERROR_SUCCESS) win32::throw_error(static_cast<DWORD>(set), "RegSetValueExW");
}

std::optional<std::wstring> user_registry_default(const std::wstring& key_path) {
  // A path value is far below this; a longer one is no manifest path of the service's.
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  const LSTATUS read = RegGetValueW(HKEY_CURRENT_USER, key_path.c_str(), nullptr,
                                    RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr, buffer.data(), &size);
  // A value of another type, or one over 65536 bytes with its null, counts as absent too.
  if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND ||
      read == ERROR_UNSUPPORTED_TYPE || read == ERROR_MORE_DATA) {
    return std::nullopt;
  }
  if (read != ERROR_SUCCESS) win32::throw_error(static_cast<DWORD>(read), "RegGetValueW");
  // The size counts the terminating null.
  buffer.resize(size / sizeof(wchar_t));
  while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
  return buffer;
}

bool remove_user_registry_key(const std::wstring& key_path) {
  // A key that still has subkeys is not deleted and ends in the exception below.
  const LSTATUS removed = RegDeleteKeyW(HKEY_CURRENT_USER, key_path.c_str());
  if (removed == ERROR_FILE_NOT_FOUND || removed == ERROR_PATH_NOT_FOUND) return false;
  if (removed != ERROR_SUCCESS) win32::throw_error(static_cast<DWORD>(removed), "RegDeleteKeyW");
  return true;
}

}  // namespace ostrelo::platform
