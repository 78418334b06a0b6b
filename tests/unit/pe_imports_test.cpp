/*
 * Checks the reader of a Windows library's import names against one real DLL, whole and damaged.
 * The damaged cases copy the first bytes of that DLL into a temporary file, overwrite its head
 * where a case asks, and expect a std::runtime_error.
 */
#include "platform/pe_imports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "test_paths.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

const std::filesystem::path kWindowsRuntime = OSTRELO_WINDOWS_OCR_RUNTIME;

// A file shorter than `count` gives just the bytes it has, since the string is cut to what the
// read delivered.
std::string first_bytes(const std::filesystem::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The OCR runtime that the Windows package ships: the libraries of the Visual C++
// runtime are among its imports, beside the system's.
TEST(PeImports, NamesTheLibrariesThatTheWindowsOcrRuntimeImports) {
  const auto names = platform::imported_library_names(kWindowsRuntime);
  for (const char* name : {"KERNEL32.dll", "MSVCP140.dll", "VCRUNTIME140.dll", "VCRUNTIME140_1.dll",
                           "api-ms-win-crt-runtime-l1-1-0.dll"}) {
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
  }
  EXPECT_LT(names.size(), 100u);
}

struct DamagedCase {
  const char* name;
  std::size_t kept;  // bytes of the real library that the file keeps
  std::string replaced_head;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedImage : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedImage, IsRefusedWithoutReadingPastTheFile) {
  TempDataDir data;
  const auto file = data.root() / "damaged.dll";
  std::string bytes = first_bytes(kWindowsRuntime, GetParam().kept);
  // Overwrites in place, so a head no longer than the kept bytes leaves the file's length
  // unchanged.
  bytes.replace(0, std::min(bytes.size(), GetParam().replaced_head.size()), GetParam().replaced_head);
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // reader opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  EXPECT_THROW(platform::imported_library_names(file), std::runtime_error);
}

// In the last case "MZ" and 58 zeros fill 60 bytes, so the next four land at offset 60, where a
// DOS header holds the PE header's offset: 0x7fffffff, far beyond 4096 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedImage,
    ::testing::Values(DamagedCase{"empty", 0, ""}, DamagedCase{"dos_header_only", 64, ""},
                      DamagedCase{"headers_without_sections", 4096, ""},
                      DamagedCase{"an_elf_library", 4096, "\x7f" "ELF"},
                      DamagedCase{"pe_header_beyond_the_end", 4096, std::string("MZ") + std::string(58, '\0') + "\xff\xff\xff\x7f"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
