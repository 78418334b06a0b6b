#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/platform.hpp"
#include "platform/shared_library.hpp"

namespace ostrelo::platform {

std::filesystem::path module_file_name(std::string_view stem) {
  return std::string(stem) + ".dll";
}

void* load_library(const std::filesystem::path& path) {
  // The module's own folder is searched for the libraries it depends on.
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (library == nullptr) {
    throw std::runtime_error("cannot load " + path_to_utf8(path) + " (error " +
                             std::to_string(GetLastError()) + ")");
  }
  return reinterpret_cast<void*>(library);
}

void* library_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace ostrelo::platform
