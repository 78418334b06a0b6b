#include <windows.h>

#include <system_error>

#include "platform/registry.hpp"

namespace ostrelo::platform {
namespace {

[[noreturn]] void throw_registry_error(LSTATUS status, const char* what) {
  throw std::system_error(static_cast<int>(status), std::system_category(), what);
}

}  // namespace

void set_user_registry_default(const std::wstring& key_path, const std::wstring& value) {
  HKEY key = nullptr;
  const LSTATUS created =
      RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) throw_registry_error(created, "RegCreateKeyExW");
  // REG_SZ data is the text with its terminating null, counted in bytes.
  const auto size = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const LSTATUS set = RegSetValueExW(key, nullptr, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(value.c_str()), size);
  RegCloseKey(key);
  if (set != ERROR_SUCCESS) throw_registry_error(set, "RegSetValueExW");
}

}  // namespace ostrelo::platform
