// Removal of a folder with everything in it.
#pragma once

#include <filesystem>

namespace ostrelo::engines {

// Deletes `folder` with everything in it, passing over what cannot be deleted. Entries
// marked read-only (Git's object files on Windows) are made writable and deleted too.
void remove_tree(const std::filesystem::path& folder) noexcept;

}  // namespace ostrelo::engines
