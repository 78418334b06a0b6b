// What the Win32 sources of the platform layer share: UTF-8 and UTF-16 text, and the
// Windows API's failures as exceptions whose text is UTF-8.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace ostrelo::platform::win32 {

// UTF-8 to UTF-16 and back; an invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The category of Windows error codes (GetLastError, LSTATUS). Its messages are the
// system's text in the user's language, as UTF-8 without the full stop and line break
// at their end. The C++ runtime's std::system_category gives that text in the ANSI code
// page (GBK on a Chinese Windows), which logs and JSON answers cannot carry. Errors
// compare with std::errc values as std::system_category's do.
const std::error_category& error_category() noexcept;

std::error_code error_code(DWORD error) noexcept;

// Throws std::system_error for `error`, or for GetLastError(): "{what}: {system text}".
[[noreturn]] void throw_error(DWORD error, const std::string& what);
[[noreturn]] void throw_last_error(const std::string& what);

}  // namespace ostrelo::platform::win32
