#include "core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "platform/platform.hpp"

namespace ostrelo::files {
namespace {

// Fills from the right and keeps only the lowest count digits: 0x1234 with count 3 gives "234",
// 0x1f with count 4 gives "001f".
std::string hex_digits(std::uint64_t value, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(count, '0');
  for (std::size_t i = count; i-- > 0; value >>= 4) out[i] = kHex[value & 0xF];
  return out;
}

std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return hex_digits(generator(), 12);
}

// FNV-1a over the name's bytes: tells apart the temporaries of different targets in one
// folder at a glance, without making the name longer.
std::uint32_t name_hash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (const char c : name) {
    // Without the cast, a byte from 0x80 up could be sign-extended and change the upper bits of
    // the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// Stays in the target's folder because a rename cannot cross file systems. The name is always 26
// characters long.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  const std::string target = platform::path_to_utf8(path.filename());
  return path.parent_path() /
         platform::path_from_utf8("." + hex_digits(name_hash(target), 8) + "." + random_suffix() + ".tmp");
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// No lock guards the hook, so set it only while no write is running.
std::function<void(const std::filesystem::path&)>& before_replace_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

// The temporary files of this process's writes that are still under way.
std::mutex& temporaries_in_use_mutex() {
  static std::mutex instance;
  return instance;
}
std::set<std::filesystem::path>& temporaries_in_use() {
  static std::set<std::filesystem::path> instance;
  return instance;
}

// Reads errno, so call it before anything else can overwrite that.
[[noreturn]] void throw_io_error(const char* what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(errno, std::generic_category()));
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* file = platform::open_file(path, "rb");
  if (file == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_io_error("cannot open file for reading", path);
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  // One read of the size the file has now; a file that grows meanwhile is read on.
  std::string content;
  std::error_code ec;
  const auto expected = std::filesystem::file_size(path, ec);
  content.resize(ec ? 0 : static_cast<std::size_t>(expected));
  std::size_t filled = std::fread(content.data(), 1, content.size(), file);
  content.resize(filled);
  char chunk[16 * 1024];
  while (!std::feof(file) && !std::ferror(file)) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
    content.append(chunk, n);
  }
  if (std::ferror(file)) throw_io_error("cannot read file", path);
  return content;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       Durability durability) {
  const auto temporary = temporary_sibling(path);
  const TemporaryInUse in_use(temporary);
  try {
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out) throw_io_error("cannot create file", temporary);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      out.flush();
      if (!out) throw_io_error("cannot write file", temporary);
    }
    if (durability == Durability::flushed) platform::flush_to_disk(temporary);
    if (const auto& hook = before_replace_hook()) hook(temporary);
    platform::replace_file(temporary, path);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

TemporaryInUse::TemporaryInUse(std::filesystem::path temporary) : temporary_(std::move(temporary)) {
  std::lock_guard lock(temporaries_in_use_mutex());
  temporaries_in_use().insert(temporary_);
}

TemporaryInUse::~TemporaryInUse() {
  std::lock_guard lock(temporaries_in_use_mutex());
  temporaries_in_use().erase(temporary_);
}

bool TemporaryInUse::includes(const std::filesystem::path& temporary) {
  std::lock_guard lock(temporaries_in_use_mutex());
  return temporaries_in_use().contains(temporary);
}

bool is_temporary_name(std::string_view name) {
  // "." + at least one character + "." + 12 hex digits + ".tmp"
  constexpr std::size_t kTail = 1 + 12 + 4;
  // The shortest match has 19 characters, such as ".a.0123456789ab.tmp". The part before the tail
  // is not checked, which lets both naming forms pass.
  if (name.size() < 2 + kTail || name.front() != '.' || !name.ends_with(".tmp")) return false;
  const std::string_view tail = name.substr(name.size() - kTail);
  return tail.front() == '.' && is_hex(tail.substr(1, 12));
}

std::size_t remove_leftover_temporaries(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    if (!is_temporary_name(platform::path_to_utf8(it->path().filename()))) continue;
    if (TemporaryInUse::includes(it->path())) continue;
    if (std::filesystem::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

// An empty function switches the hook off.
void set_before_replace_hook(std::function<void(const std::filesystem::path& temporary)> hook) {
  before_replace_hook() = std::move(hook);
}

}  // namespace ostrelo::files
