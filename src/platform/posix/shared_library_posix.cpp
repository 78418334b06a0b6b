/*
 * Loads shared libraries through dlopen and looks up their functions; the handle that open obtains
 * serves function until close gives it back.
 */
#include <dlfcn.h>

#include <stdexcept>
#include <utility>

#include "platform/shared_library.hpp"

namespace ostrelo::platform {

SharedLibrary SharedLibrary::open(const std::filesystem::path& location) {
  // Clears any older error, so that the reason read below belongs to this dlopen.
  dlerror();
  void* handle = dlopen(location.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw std::runtime_error(reason != nullptr ? reason : "dlopen failed: " + location.string());
  }
  return SharedLibrary(handle);
}

void SharedLibrary::close() noexcept {
  if (handle_ != nullptr) dlclose(handle_);
  // A null handle makes a second close harmless and later lookups return null.
  handle_ = nullptr;
}

SharedLibrary::Function SharedLibrary::function(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<Function>(dlsym(handle_, name));
}

std::string narrow_path_for_c_library(const std::filesystem::path& path) { return path.string(); }

}  // namespace ostrelo::platform
