/*
 * Walks a PE file from its DOS header through the COFF and optional headers to the section table,
 * then lists the library names in the import table. Headers are found by file offset, but import
 * entries and names are given as virtual addresses, so the sections must be loaded before either
 * can be translated. Reads go through one bounds-checked reader, and malformed tables end in an
 * exception.
 */
#include "platform/pe_imports.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "core/little_endian.hpp"

namespace ostrelo::platform {
namespace {

// The loader takes at most 96 sections; more import entries or a longer name than these
// is no library of this world.
constexpr std::uint32_t kMostSections = 96;
// The count is checked before an entry is read, so a table passes with at most 4095 names plus its
// closing entry.
constexpr std::size_t kMostImports = 4096;
constexpr std::size_t kLongestName = 256;
constexpr std::size_t kImportDirectory = 1;

class ImageReader {
 public:
  explicit ImageReader(const std::filesystem::path& file) : in_(file, std::ios::binary) {
    if (!in_) throw std::runtime_error("cannot open the file");
    in_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(in_.tellg());
  }

  std::string bytes(std::uint64_t offset, std::size_t count) {
    // Comparing with size_ - offset avoids a sum that could wrap; the first test keeps that
    // subtraction from going below zero.
    if (offset > size_ || count > size_ - offset) throw std::runtime_error("a table lies outside the file");
    std::string out(count, '\0');
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_.read(out.data(), static_cast<std::streamsize>(count))) throw std::runtime_error("cannot read the file");
    return out;
  }

  std::uint64_t size() const { return size_; }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

struct Section {
  std::uint32_t address;  // relative virtual address
  std::uint32_t extent;   // of the larger of its size in memory and in the file
  std::uint32_t file_offset;
  std::uint32_t file_size;
};

// Subtracting the section's address, not adding its extent, keeps the range test from overflowing.
// With address 0x1000, file_offset 0x400 and file_size 0x200, rva 0x1010 gives 0x410, while 0x1200
// has no bytes in the file and throws even if the extent covers it.
std::uint64_t file_offset_of(const std::vector<Section>& sections, std::uint32_t rva) {
  for (const auto& section : sections) {
    if (rva >= section.address && rva - section.address < section.extent) {
      const std::uint32_t into = rva - section.address;
      if (into >= section.file_size) break;
      return std::uint64_t{section.file_offset} + into;
    }
  }
  throw std::runtime_error("an address of the import table lies in no section of the file");
}

// The terminating NUL must be among the bytes read, so a name has at most 255 characters.
std::string name_at(ImageReader& image, std::uint64_t offset) {
  if (offset >= image.size()) throw std::runtime_error("a name lies outside the file");
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kLongestName, image.size() - offset));
  const std::string bytes = image.bytes(offset, count);
  const std::size_t end = bytes.find('\0');
  if (end == std::string::npos || end == 0) throw std::runtime_error("an imported library has no name");
  return bytes.substr(0, end);
}

}  // namespace

std::vector<std::string> imported_library_names(const std::filesystem::path& file) {
  ImageReader image(file);
  const std::string dos = image.bytes(0, 64);
  if (dos.compare(0, 2, "MZ") != 0) throw std::runtime_error("not a Windows executable");
  const std::uint32_t pe_at = little_endian::u32_at(dos, 0x3C);
  const std::string coff = image.bytes(pe_at, 24);
  // The explicit length keeps the two NULs in the signature; a plain literal would end after "PE".
  if (coff.compare(0, 4, std::string("PE\0\0", 4)) != 0) throw std::runtime_error("not a Windows executable");
  const std::uint32_t section_count = little_endian::u16_at(coff, 6);
  const std::uint32_t optional_size = little_endian::u16_at(coff, 20);
  if (section_count > kMostSections) throw std::runtime_error("too many sections");

  // Widened first because a 32-bit sum could wrap: 0xFFFFFFF0 + 24 would become 8 and pass the
  // bounds check.
  const std::string optional = image.bytes(std::uint64_t{pe_at} + 24, optional_size);
  const std::uint32_t magic = little_endian::u16_at(optional, 0);
  if (magic != 0x10B && magic != 0x20B) throw std::runtime_error("unknown optional header");
  // The directory count sits just before the directories, which take 8 bytes each, so the import
  // entry is at 120 for PE32+ and 104 for PE32.
  const std::size_t directories_at = magic == 0x20B ? 112 : 96;
  const std::uint32_t directory_count = little_endian::u32_at(optional, directories_at - 4);
  if (directory_count <= kImportDirectory) return {};
  const std::uint32_t imports_rva = little_endian::u32_at(optional, directories_at + 8 * kImportDirectory);
  if (imports_rva == 0) return {};

  const std::string table = image.bytes(std::uint64_t{pe_at} + 24 + optional_size, std::size_t{section_count} * 40);
  std::vector<Section> sections;
  for (std::size_t i = 0; i < section_count; ++i) {
    const std::size_t at = i * 40;
    const std::uint32_t virtual_size = little_endian::u32_at(table, at + 8);
    const std::uint32_t file_size = little_endian::u32_at(table, at + 16);
    sections.push_back(Section{little_endian::u32_at(table, at + 12), std::max(virtual_size, file_size),
                               little_endian::u32_at(table, at + 20), file_size});
  }

  std::vector<std::string> names;
  for (std::size_t i = 0;; ++i) {
    if (i == kMostImports) throw std::runtime_error("too many imported libraries");
    // Each 20-byte entry is translated anew, so every one must lie in a section's file data.
    const std::uint64_t at = file_offset_of(sections, imports_rva + static_cast<std::uint32_t>(i * 20));
    const std::string entry = image.bytes(at, 20);
    if (entry.find_first_not_of('\0') == std::string::npos) break;  // the table's end
    names.push_back(name_at(image, file_offset_of(sections, little_endian::u32_at(entry, 12))));
  }
  return names;
}

}  // namespace ostrelo::platform
