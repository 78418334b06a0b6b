/*
 * Turns Windows error codes into std::system_error exceptions with UTF-8 text, and converts
 * between UTF-8 and UTF-16. A thrown code carries the category defined here, which looks its text
 * up only when message() is called. That lookup tries the system's message table, then the
 * built-in Winsock texts, then falls back to the bare number.
 */
#include "platform/win32/win32_common.hpp"

#include <memory>

namespace ostrelo::platform::win32 {
namespace {

// FORMAT_MESSAGE_ALLOCATE_BUFFER hands out memory that has to be freed with LocalFree, not delete.
struct LocalFreeDeleter {
  void operator()(wchar_t* text) const { LocalFree(text); }
};

// The system's text for an error in the user's language; empty when it has none.
std::wstring system_text(DWORD error) {
  wchar_t* buffer = nullptr;
  // Without IGNORE_INSERTS, a message with placeholders such as %1 would ask for arguments that
  // are not passed here.
  const DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  // With ALLOCATE_BUFFER the call stores a pointer through this parameter, hence the address of
  // `buffer` cast to a text pointer.
  const DWORD length = FormatMessageW(flags, nullptr, error, 0,
                                      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(buffer);
  if (length == 0 || buffer == nullptr) return {};
  std::wstring text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  // The full stop can only be seen once the line break is gone: "Access is denied.\r\n" becomes
  // "Access is denied". U+3002 is the Chinese and Japanese full stop.
  if (!text.empty() && (text.back() == L'.' || text.back() == L'\u3002')) text.pop_back();
  return text;
}

// The system's words for the Winsock errors that a listening or connecting socket
// meets, for a system whose message table lacks them (Wine's has none).
std::wstring winsock_text(DWORD error) {
  switch (error) {
    case 10013: return L"An attempt was made to access a socket in a way forbidden by its access permissions";
    case 10048: return L"Only one usage of each socket address (protocol/network address/port) is normally permitted";
    case 10049: return L"The requested address is not valid in its context";
    case 10050: return L"A socket operation encountered a dead network";
    case 10051: return L"A socket operation was attempted to an unreachable network";
    case 10053: return L"An established connection was aborted by the software in your host machine";
    case 10054: return L"An existing connection was forcibly closed by the remote host";
    case 10060: return L"A connection attempt failed because the connected party did not properly respond after a "
                       L"period of time, or established connection failed because connected host has failed to respond";
    case 10061: return L"No connection could be made because the target machine actively refused it";
    case 10065: return L"A socket operation was attempted to an unreachable host";
    case 11001: return L"No such host is known";
    default: return {};
  }
}

class WindowsErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int error) const override {
    std::wstring text = system_text(static_cast<DWORD>(error));
    if (text.empty()) text = winsock_text(static_cast<DWORD>(error));
    // Cast back to DWORD so that a code above the int range prints unsigned, not as a negative
    // number.
    if (text.empty()) return "Windows error " + std::to_string(static_cast<DWORD>(error));
    return narrow(text);
  }

  // Comparing a code with a std::errc value goes through this; the base class's version would keep
  // the condition in this category, where it matches no std::errc value.
  std::error_condition default_error_condition(int error) const noexcept override {
    return std::system_category().default_error_condition(error);
  }
};

}  // namespace

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // The first call only measures. As the length is passed explicitly, the size has no terminating
  // null in it: the two bytes of "é" give 1.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

const std::error_category& error_category() noexcept {
  // Error codes are equal only if their categories are the same object, so all share this one.
  static const WindowsErrorCategory category;
  return category;
}

std::error_code error_code(DWORD error) noexcept {
  return {static_cast<int>(error), error_category()};
}

void throw_error(DWORD error, const std::string& what) {
  throw std::system_error(error_code(error), what);
}

// Call it straight after the failure, as another API call may overwrite the thread's last error.
void throw_last_error(const std::string& what) { throw_error(GetLastError(), what); }

}  // namespace ostrelo::platform::win32
