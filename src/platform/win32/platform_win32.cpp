#include <windows.h>

#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/win32_common.hpp"
#include "platform/win32/win32_support.hpp"

namespace ostrelo::platform {
namespace {

using win32::InheritedHandles;
using win32::narrow;
using win32::open_null_device;
using win32::OwnedHandle;
using win32::quote_argument;
using win32::throw_last_error;
using win32::widen;

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// The console's own input or output, whatever the standard handles were redirected to.
HANDLE open_console(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// Writes UTF-16 text to a console in pieces that never split a surrogate pair.
void write_console(HANDLE console, std::wstring_view text) {
  constexpr std::size_t kPiece = 8192;
  while (!text.empty()) {
    std::size_t piece = std::min(text.size(), kPiece);
    if (piece < text.size() && piece > 1 && IS_HIGH_SURROGATE(text[piece - 1])) --piece;
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data(), static_cast<DWORD>(piece), &written, nullptr) || written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

}  // namespace

std::optional<std::string> env(std::string_view name) {
  const std::wstring wide_name = widen(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  // Zero means either a missing variable or another failure; only the first gives nothing, the
  // rest an empty string.
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call counts the terminator and the second does not: for "abc" size is 4 and written
  // is 3, so the resize drops the null.
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(written);
  return narrow(value);
}

void set_env(std::string_view name, std::string_view value) {
  if (SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str()) == 0) {
    throw_last_error("SetEnvironmentVariable " + std::string(name));
  }
}

std::filesystem::path home_dir() {
  if (auto profile = env("USERPROFILE"); profile && !profile->empty()) {
    return path_from_utf8(*profile);
  }
  auto drive = env("HOMEDRIVE");
  auto path = env("HOMEPATH");
  // Both halves are needed, since HOMEPATH has no drive: "C:" and "\Users\me" make "C:\Users\me".
  if (drive && path) return path_from_utf8(*drive + *path);
  return std::filesystem::path(L"C:\\");
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    if (length == 0) throw_last_error("GetModuleFileNameW");
    // A path that does not fit is cut and the full buffer size returned, so a length equal to the
    // size means truncation and the buffer doubles, from 260 to 520 and on.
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

bool stderr_shows_colour() noexcept {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode() fails when standard error is a file or a pipe, which keeps colour codes out
  // of redirected output.
  if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Changes the console's mode as a side effect; a console that does not know escape sequences
  // refuses, and the answer is then false.
  return SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void write_stderr(std::string_view text) noexcept {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!usable(error) || !GetConsoleMode(error, &mode)) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return;
  }
  try {
    write_console(error, widen(text));
  } catch (...) {
  }
}

std::string system_error_words(int code) { return win32::error_category().message(code); }

bool console_is_own() noexcept {
  DWORD processes[2] = {};
  return GetConsoleProcessList(processes, 2) == 1;
}

void wait_for_enter(std::string_view prompt) noexcept {
  const OwnedHandle input(open_console(L"CONIN$"));
  const OwnedHandle output(open_console(L"CONOUT$"));
  if (!input.valid() || !output.valid()) return;
  try {
    write_console(output.get(), widen(std::string("\n") + std::string(prompt) + "\n"));
  } catch (...) {
  }
  // Keys pressed before the prompt do not count.
  FlushConsoleInputBuffer(input.get());
  wchar_t buffer[256];
  for (;;) {
    DWORD count = 0;
    if (!ReadConsoleW(input.get(), buffer, static_cast<DWORD>(std::size(buffer)), &count, nullptr) ||
        count == 0) {
      return;
    }
    if (std::wstring_view(buffer, count).find_first_of(L"\r\n") != std::wstring_view::npos) return;
  }
}

void raise_open_file_limit() noexcept {}

void disable_console_quickedit() noexcept {
  constexpr DWORD kQuickEdit = 0x0040;
  constexpr DWORD kExtendedFlags = 0x0080;
  const HANDLE input = GetStdHandle(static_cast<DWORD>(-10));
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return;
  // The console heeds a change to the quick edit bit only when the extended flag is set in the
  // same call.
  SetConsoleMode(input, (mode & ~kQuickEdit) | kExtendedFlags);
}

void spawn_detached(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments,
                    const std::filesystem::path& working_dir) {
  // Kept in a std::wstring because CreateProcessW may write into the command line it is given, so
  // it cannot be a constant.
  std::wstring command_line = quote_argument(executable.wstring());
  for (const auto& argument : arguments) {
    command_line += L' ';
    command_line += quote_argument(widen(argument));
  }
  // These handles and the list below must live until CreateProcessW has returned, as `startup`
  // holds only raw copies of them.
  const OwnedHandle null_input(open_null_device(GENERIC_READ));
  const OwnedHandle null_output(open_null_device(GENERIC_WRITE));
  InheritedHandles inherited({null_input.get(), null_output.get()});

  STARTUPINFOEXW startup{};
  // The size of the extended structure, which has to go together with
  // EXTENDED_STARTUPINFO_PRESENT.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = null_output.get();
  startup.StartupInfo.hStdError = null_output.get();
  startup.lpAttributeList = inherited.list();

  // No console, a process group of its own: the child outlives its starter and any
  // console, and a Ctrl+C or Ctrl+Break sent to the starter's group does not reach it.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION process{};
  const auto start = [&](DWORD extra_flags) {
    return CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          flags | extra_flags, nullptr, working_dir.c_str(), &startup.StartupInfo,
                          &process) != 0;
  };
  // A browser may run its native host in a job that ends every process in it once the
  // host is done; the child leaves such a job where the job allows it (access denied
  // where it does not), and then starts inside it.
  const bool started = start(CREATE_BREAKAWAY_FROM_JOB) ||
                       (GetLastError() == ERROR_ACCESS_DENIED && start(0));
  if (!started) throw_last_error("cannot start " + path_to_utf8(executable));
  // Closing the handles does not end the child; it only gives up this process's hold on it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// Standard input and output are used through their handles, so no text-mode
// translation of the C runtime ever touches the bytes.
std::size_t read_stdin(std::span<char> buffer) noexcept {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!usable(input)) return 0;
  DWORD count = 0;
  // ReadFile() takes a 32-bit count, so a larger buffer is capped at 1 GiB rather than cut off by
  // the cast.
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!ReadFile(input, buffer.data(), wanted, &count, nullptr)) return 0;
  return count;
}

void write_stdout(std::string_view bytes) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(output)) {
    win32::throw_error(ERROR_INVALID_HANDLE, "the process has no standard output");
  }
  // One WriteFile() may take only part of the bytes, or the capped 1 GiB; the loop goes on with
  // what is left.
  while (!bytes.empty()) {
    DWORD count = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(output, bytes.data(), wanted, &count, nullptr)) {
      throw_last_error("write to standard output");
    }
    bytes.remove_prefix(count);
  }
}

// Ends the process at once with exit code 15: no destructors, exit handlers or buffer flushes run.
void terminate_self() { TerminateProcess(GetCurrentProcess(), 15); }

void use_utf8_console_output() noexcept { SetConsoleOutputCP(CP_UTF8); }

void tune_memory_allocator() noexcept {}

void release_free_memory() noexcept { HeapCompact(GetProcessHeap(), 0); }

void lower_current_thread_priority() noexcept {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A reader that holds the target open without delete sharing makes the move fail
  // for a moment; try again briefly before giving up.
  constexpr int kAttempts = 20;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return;
    }
    // Read before any other call can overwrite it.
    const DWORD error = GetLastError();
    const bool transient = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    // Other errors are reported at once. The last attempt throws without sleeping, so 20 attempts
    // wait 19 times, about 190 ms in all.
    if (!transient || attempt == kAttempts) {
      throw std::filesystem::filesystem_error("MoveFileExW", from, to, win32::error_code(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void flush_to_disk(const std::filesystem::path& path) {
  // FlushFileBuffers() needs write access, though nothing is written here. OPEN_EXISTING makes a
  // missing file an error instead of creating it, and the share flags let others keep the file
  // open.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_last_error("CreateFileW " + path_to_utf8(path));
  const BOOL ok = FlushFileBuffers(file);
  CloseHandle(file);
  if (!ok) throw_last_error("FlushFileBuffers " + path_to_utf8(path));
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wide_mode.c_str());
}

std::tm local_time(std::time_t seconds) {
  std::tm parts{};
  localtime_s(&parts, &seconds);
  return parts;
}

}  // namespace ostrelo::platform
