// Whole-file reads and writes. Every file the service writes goes through
// write_file_atomic: a temporary file in the same folder renamed over the target,
// so that a crash or a concurrent reader never sees half a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelo::files {

// The file's bytes, or nothing when it does not exist. Other failures throw.
std::optional<std::string> read_file(const std::filesystem::path& path);

enum class Durability { rename_only, flushed };

// Writes the whole content, then renames it over `path`. With Durability::flushed the
// content reaches the disk before the rename, so not even a power cut leaves it empty.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       Durability durability = Durability::flushed);

}  // namespace ostrelo::files
