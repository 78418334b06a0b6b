#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "platform/shared_library.hpp"

namespace ostrelo::platform {

std::filesystem::path module_file_name(std::string_view stem) {
#if defined(__APPLE__)
  return std::string(stem) + ".dylib";
#else
  return std::string(stem) + ".so";
#endif
}

void* load_library(const std::filesystem::path& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    throw std::runtime_error(reason != nullptr ? reason : "cannot load " + path.string());
  }
  return library;
}

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace ostrelo::platform
