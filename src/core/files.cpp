#include "core/files.hpp"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

#include "platform/platform.hpp"

namespace ostrelo::files {
namespace {

std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(12, '0');
  for (char& c : out) c = kHex[generator() % 16];
  return out;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::filesystem::path name = platform::path_from_utf8(".");
  name += path.filename();
  name += platform::path_from_utf8("." + random_suffix() + ".tmp");
  return path.parent_path() / name;
}

[[noreturn]] void throw_io_error(const char* what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(errno, std::generic_category()));
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
#if defined(_WIN32)
  std::FILE* file = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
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
  try {
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out) throw_io_error("cannot create file", temporary);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      out.flush();
      if (!out) throw_io_error("cannot write file", temporary);
    }
    if (durability == Durability::flushed) platform::flush_to_disk(temporary);
    platform::replace_file(temporary, path);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

}  // namespace ostrelo::files
