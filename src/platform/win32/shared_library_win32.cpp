#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "platform/shared_library.hpp"
#include "platform/win32/win32_common.hpp"

namespace ostrelo::platform {
namespace {

using win32::throw_error;

// The text in the ANSI code page, or nothing when a character has no form there. Where
// the ANSI code page is UTF-8 (a Windows option), every character has one; the system
// then refuses the flag and the lossy marker that guard other code pages.
bool to_ansi(const std::wstring& wide, std::string& out) {
  if (wide.empty()) {
    out.clear();
    return true;
  }
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL lossy = FALSE;
  BOOL* const lossy_marker = utf8 ? nullptr : &lossy;
  const int length = static_cast<int>(wide.size());
  const int size =
      WideCharToMultiByte(CP_ACP, flags, wide.data(), length, nullptr, 0, nullptr, lossy_marker);
  if (size <= 0 || lossy) return false;
  out.assign(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, flags, wide.data(), length, out.data(), size, nullptr, lossy_marker);
  return !lossy;
}

std::wstring short_form(const std::wstring& path) {
  const DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring out(size, L'\0');
  const DWORD written = GetShortPathNameW(path.c_str(), out.data(), size);
  if (written == 0 || written >= size) return {};
  out.resize(written);
  return out;
}

}  // namespace

SharedLibrary SharedLibrary::open(const std::filesystem::path& location) {
  // A bare name goes to the system's search without the current directory; a path to a
  // file lets the library's own dependencies (the ggml libraries) load from its folder.
  const bool bare_name = !location.has_parent_path();
  const std::filesystem::path full = bare_name ? location : std::filesystem::absolute(location);
  const DWORD flags = bare_name ? LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                                : LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  HMODULE module = LoadLibraryExW(full.c_str(), nullptr, flags);
  if (module == nullptr) {
    const DWORD error = GetLastError();
    std::string what = "LoadLibraryExW " + path_to_utf8(full);
    // The system names a missing file and a missing import of the file alike.
    std::error_code ignored;
    if (error == ERROR_MOD_NOT_FOUND && !bare_name && std::filesystem::is_regular_file(full, ignored)) {
      what += " (the file is there: a library that it imports is missing)";
    }
    throw_error(error, what);
  }
  return SharedLibrary(static_cast<void*>(module));
}

void SharedLibrary::close() noexcept {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

SharedLibrary::Function SharedLibrary::function(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<Function>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string narrow_path_for_c_library(const std::filesystem::path& path) {
  std::string narrow;
  if (to_ansi(path.native(), narrow)) return narrow;
  const std::wstring short_path = short_form(path.native());
  if (!short_path.empty() && to_ansi(short_path, narrow)) return narrow;
  throw std::runtime_error("the path cannot be spelt in the system's ANSI code page: " +
                           path_to_utf8(path));
}

}  // namespace ostrelo::platform
