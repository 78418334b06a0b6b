/*
 * Creates or opens a key under HKEY_CURRENT_USER and writes a string to its default value; a
 * failure of either step becomes an exception.
 */
#include <windows.h>

#include "platform/registry.hpp"
#include "platform/win32/win32_common.hpp"

namespace ostrelo::platform {

void set_user_registry_default(const std::wstring& key_path, const std::wstring& value) {
  HKEY key = nullptr;
  const LSTATUS created =
      RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) win32::throw_error(static_cast<DWORD>(created), "RegCreateKeyExW");
  // REG_SZ data is the text with its terminating null, counted in bytes.
  const auto size = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  // The null name selects the default value. L"abc" gives (3 + 1) * 2 = 8 bytes.
  const LSTATUS set = RegSetValueExW(key, nullptr, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(value.c_str()), size);
  // Closed before the status check, since throw_error would otherwise leave with the key open.
  RegCloseKey(key);
  if (set != ERROR_SUCCESS) win32::throw_error(static_cast<DWORD>(set), "RegSetValueExW");
}

}  // namespace ostrelo::platform
