#include "engines/remove_tree.hpp"

namespace ostrelo::engines {

void remove_tree(const std::filesystem::path& folder) noexcept {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::remove_all(folder, error);
  if (!error || !fs::exists(folder, error)) return;
  // Whatever is left may be read-only: make it writable, then try once more.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_symlink(ignored)) continue;
    // A folder is entered after this, so it needs to be readable and searchable too.
    const auto wanted =
        it->is_directory(ignored) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(it->path(), wanted, fs::perm_options::add, ignored);
  }
  fs::remove_all(folder, error);
}

}  // namespace ostrelo::engines
