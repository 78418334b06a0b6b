/*
 * Moves hand the handle over and leave null behind, so that one object at a time owns the library.
 */
#include "platform/shared_library.hpp"

#include <utility>

namespace ostrelo::platform {

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    // Gives up the library held so far before its handle is overwritten.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() { close(); }

}  // namespace ostrelo::platform
