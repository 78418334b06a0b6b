// Libraries loaded while the service runs (an optional component that the user adds
// beside it), and file paths in the form that such a library's C functions open.
#pragma once

#include <filesystem>
#include <string>

namespace ostrelo::platform {

class SharedLibrary {
 public:
  // The type under which exported functions are handed out; cast it to the function's
  // own type before calling.
  using Function = void (*)();

  // Loads the library file at `location`. A bare file name ("libwhisper.so") is looked
  // for by the system's library search, which on Windows leaves out the current
  // directory; a library loaded from a folder finds its own dependencies in that folder
  // first. Throws std::runtime_error with the system's reason.
  static SharedLibrary open(const std::filesystem::path& location);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  // Unloads the library: nothing taken from it may be used afterwards.
  ~SharedLibrary();

  // The exported function of that name, or nullptr when the library has none.
  Function function(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void close() noexcept;

  void* handle_ = nullptr;
};

// The path as the narrow text that the C runtime's file functions (fopen, ifstream) of a
// loaded library open: the path's own bytes on POSIX; on Windows its form in the ANSI
// code page, or the short 8.3 form of an existing file whose name that code page cannot
// spell. Throws std::runtime_error when there is no such form.
std::string narrow_path_for_c_library(const std::filesystem::path& path);

}  // namespace ostrelo::platform
