#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "platform/pe_imports.hpp"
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

// The libraries that `library` imports and that none of the places the system looks in
// (the library's folder, the application's, the system's) can load. Each is loaded once
// to find out: a library that is there but misses one of its own imports counts too.
std::vector<std::string> missing_imports(const std::filesystem::path& library) {
  std::vector<std::string> names;
  try {
    names = imported_library_names(library);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<std::string> missing;
  for (const auto& name : names) {
    const auto beside = library.parent_path() / path_from_utf8(name);
    std::error_code ignored;
    const HMODULE module =
        std::filesystem::is_regular_file(beside, ignored)
            ? LoadLibraryExW(beside.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)
            : LoadLibraryExW(win32::widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) {
      missing.push_back(name);
    } else {
      FreeLibrary(module);
    }
  }
  return missing;
}

// A library of the Microsoft Visual C++ runtime, which its Redistributable installs.
bool is_visual_cpp_runtime(std::string_view library) {
  const std::string name = unicode::ascii_lower(library);
  return name.starts_with("vcruntime") || name.starts_with("msvcp") || name.starts_with("concrt") ||
         name.starts_with("vccorlib") || name.starts_with("vcomp");
}

// What the system's "module not found" means for a library file that is there.
std::string missing_import_note(const std::filesystem::path& library) {
  const auto missing = missing_imports(library);
  if (missing.empty()) return " (the file is there: a library that it imports is missing)";
  std::string note = " (the file is there: a library that it imports is missing: ";
  for (std::size_t i = 0; i < missing.size(); ++i) note += (i > 0 ? ", " : "") + missing[i];
  if (std::ranges::any_of(missing, is_visual_cpp_runtime)) {
    note += "; install the Microsoft Visual C++ Redistributable (x64)";
  }
  return note + ")";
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
      what += missing_import_note(full);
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
