// Whole-file reads and writes. Every file the service writes goes through
// write_file_atomic: a temporary file in the same folder renamed over the target,
// so that a crash or a concurrent reader never sees half a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelo::files {

// The file's bytes, or nothing when it does not exist. Other failures throw.
std::optional<std::string> read_file(const std::filesystem::path& path);

enum class Durability { rename_only, flushed };

// Writes the whole content, then renames it over `path`. With Durability::flushed the
// content reaches the disk before the rename, so not even a power cut leaves it empty.
// The temporary file is named ".<8 hex digits>.<12 hex digits>.tmp" (a hash of the
// target's name, then a random part): short whatever the target's name, so a file whose
// name fits the file system never fails for its temporary's name.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       Durability durability = Durability::flushed);

// Marks a temporary file as one that a write of this process makes, for as long as the
// mark lives: the sweeps of leftover temporaries, which may run while the service already
// writes, pass over it.
class TemporaryInUse {
 public:
  explicit TemporaryInUse(std::filesystem::path temporary);
  ~TemporaryInUse();
  TemporaryInUse(const TemporaryInUse&) = delete;
  TemporaryInUse& operator=(const TemporaryInUse&) = delete;

  static bool includes(const std::filesystem::path& temporary);

 private:
  std::filesystem::path temporary_;
};

// Whether a file name is one of write_file_atomic's temporary files, of this naming or
// of the earlier ".<target name>.<12 hex digits>.tmp".
bool is_temporary_name(std::string_view name);

// Removes the temporary files that a process ended between writing and renaming left in
// `folder` (not below it); nothing else is touched, and neither is the temporary file of
// a write of this process that is still under way. Returns how many were removed; a
// missing folder or a file that cannot be removed is passed over.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder);

// For tests: runs after the content is in the temporary file and before it replaces the
// target; a failure thrown here fails the write as a failing disk would.
void set_before_replace_hook(std::function<void(const std::filesystem::path& temporary)> hook);

}  // namespace ostrelo::files
