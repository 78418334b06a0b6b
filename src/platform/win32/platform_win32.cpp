#include <windows.h>

#include <io.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"

namespace ostrelo::platform {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

std::optional<std::string> env(std::string_view name) {
  const std::wstring wide_name = widen(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(written);
  return narrow(value);
}

std::filesystem::path home_dir() {
  if (auto profile = env("USERPROFILE"); profile && !profile->empty()) {
    return path_from_utf8(*profile);
  }
  auto drive = env("HOMEDRIVE");
  auto path = env("HOMEPATH");
  if (drive && path) return path_from_utf8(*drive + *path);
  return std::filesystem::path(L"C:\\");
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    if (length == 0) throw_last_error("GetModuleFileNameW");
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool has_stderr() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void disable_console_quickedit() noexcept {
  constexpr DWORD kQuickEdit = 0x0040;
  constexpr DWORD kExtendedFlags = 0x0080;
  const HANDLE input = GetStdHandle(static_cast<DWORD>(-10));
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return;
  SetConsoleMode(input, (mode & ~kQuickEdit) | kExtendedFlags);
}

void terminate_self() { TerminateProcess(GetCurrentProcess(), 15); }

void use_utf8_console_output() noexcept { SetConsoleOutputCP(CP_UTF8); }

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A reader that holds the target open without delete sharing makes the move fail
  // for a moment; try again briefly before giving up.
  constexpr int kAttempts = 20;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return;
    }
    const DWORD error = GetLastError();
    const bool transient = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!transient || attempt == kAttempts) {
      throw std::filesystem::filesystem_error(
          "MoveFileExW", from, to,
          std::error_code(static_cast<int>(error), std::system_category()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void flush_to_disk(const std::filesystem::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_last_error("CreateFileW " + path_to_utf8(path));
  const BOOL ok = FlushFileBuffers(file);
  CloseHandle(file);
  if (!ok) throw_last_error("FlushFileBuffers " + path_to_utf8(path));
}

}  // namespace ostrelo::platform
