// Optional parts of the service that live in shared libraries of their own and are
// loaded at first use, so that their dependencies cost nothing until then.
#pragma once

#include <filesystem>
#include <string_view>

namespace ostrelo::platform {

// File name of a loadable module called `stem` on this platform: "stem.so", "stem.dll",
// "stem.dylib".
std::filesystem::path module_file_name(std::string_view stem);

// Loads the shared library at `path` and returns its handle. A loaded library stays
// loaded until the process ends. Throws std::runtime_error with the system's reason.
void* load_library(const std::filesystem::path& path);

// The address of an exported symbol; nullptr when the library has none of that name.
void* library_symbol(void* library, const char* name);

}  // namespace ostrelo::platform
