/*
 * Reads the current user's proxy text from the registry. The ProxyServer value is fetched only
 * when ProxyEnable is a nonzero DWORD, and a missing key, a failed query, an empty text or an
 * exception all end as nothing, since the function is noexcept.
 */
#include <windows.h>

#include <filesystem>

#include "platform/platform.hpp"
#include "platform/proxy.hpp"

namespace ostrelo::platform {
namespace {

constexpr const wchar_t* kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

bool proxy_enabled(HKEY key) {
  DWORD enabled = 0;
  DWORD size = sizeof enabled;
  DWORD type = 0;
  const LONG status = RegQueryValueExW(key, L"ProxyEnable", nullptr, &type,
                                       reinterpret_cast<BYTE*>(&enabled), &size);
  return status == ERROR_SUCCESS && type == REG_DWORD && enabled != 0;
}

std::optional<std::wstring> proxy_server(HKEY key) {
  DWORD size = 0;
  DWORD type = 0;
  if (RegQueryValueExW(key, L"ProxyServer", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) {
    return std::nullopt;
  }
  // One character more than the reported size, which is in bytes: "a:80" stored with its
  // terminator is 10 bytes, so the buffer holds 6 characters. If the value has outgrown it by the
  // second query, that query fails.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  DWORD read = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, L"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                       &read) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Registry strings may be stored with or without a terminator, so the length read is cut first
  // and trailing nulls go after.
  value.resize(read / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

}  // namespace

std::optional<std::string> internet_settings_proxy_server() noexcept {
  try {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::optional<std::wstring> value;
    if (proxy_enabled(key)) value = proxy_server(key);
    RegCloseKey(key);
    if (!value || value->empty()) return std::nullopt;
    return path_to_utf8(std::filesystem::path(*value));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace ostrelo::platform
