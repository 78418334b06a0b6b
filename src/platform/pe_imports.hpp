// The libraries that a Windows executable or DLL imports, read from its import table.
// Portable: the file is read as bytes, so the reader is tested on any system.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ostrelo::platform {

// The names in the import table of the PE file (KERNEL32.dll, VCRUNTIME140.dll, ...), in
// its order. Reads only the headers, the section table and the import table, each
// within fixed bounds. Throws std::runtime_error for a file that is not a PE image or
// whose tables lie outside it.
std::vector<std::string> imported_library_names(const std::filesystem::path& file);

}  // namespace ostrelo::platform
