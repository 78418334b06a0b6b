// The optional speech recognition component: a library loaded from a folder together
// with the libraries it imports, never from the current folder by a bare name, and
// file paths handed to its C functions in a form that the C runtime opens.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/shared_library.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

namespace fs = std::filesystem;

const wchar_t kLibrary[] = L"ostrelo_test_library.dll";
const wchar_t kDependency[] = L"ostrelo_test_dependency.dll";

// Copies the test library, and the library it imports when asked, into `folder`.
fs::path place_library(const fs::path& folder, bool with_dependency) {
  const fs::path built = this_program().parent_path() / "libraries";
  fs::create_directories(folder);
  fs::copy_file(built / kLibrary, folder / kLibrary);
  if (with_dependency) fs::copy_file(built / kDependency, folder / kDependency);
  return folder / kLibrary;
}

int library_value(const platform::SharedLibrary& library) {
  const auto function = reinterpret_cast<int (*)()>(library.function("ostrelo_library_value"));
  return function == nullptr ? -1 : function();
}

class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~CurrentFolder() { fs::current_path(saved_); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  fs::path saved_;
};

const PathCase kFolders[] = {
    {"plain", L"asr"},
    {"Chinese", L"\u8BED\u97F3 \u7EC4\u4EF6"},
    {"beyond the BMP", L"\U0001F600 asr"},
};

class LibraryFolder : public testing::TestWithParam<PathCase> {};

TEST_P(LibraryFolder, LoadsTheLibraryWithWhatItImportsFromThere) {
  const TempFolder temp(L"library");
  const platform::SharedLibrary library =
      platform::SharedLibrary::open(place_library(temp.path() / GetParam().path, true));
  EXPECT_EQ(library_value(library), 42);
  EXPECT_EQ(library.function("no_such_function"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Folders, LibraryFolder, testing::ValuesIn(kFolders), ByCaseName());

TEST(SharedLibrary, WithoutWhatItImportsGivesTheSystemsReason) {
  const TempFolder temp(L"alone");
  const fs::path path = place_library(temp.path() / L"\u7EC4\u4EF6", false);
  try {
    platform::SharedLibrary::open(path);
    FAIL() << "a library was loaded without the library it imports";
  } catch (const std::runtime_error& failure) {
    const std::string what = failure.what();
    ASSERT_TRUE(is_utf8(what)) << "not UTF-8: " << what;
    EXPECT_NE(what.find(utf8(path.native())), std::string::npos) << what;
    EXPECT_NE(what.find(system_message(ERROR_MOD_NOT_FOUND)), std::string::npos) << what;
    // Named by trying each library of its import table; no word of the Visual C++
    // runtime, which it does not miss.
    EXPECT_NE(what.find("a library that it imports is missing: " + utf8(kDependency) + ")"), std::string::npos)
        << what;
    EXPECT_EQ(what.find("Visual C++"), std::string::npos) << what;
  }
}

TEST(SharedLibrary, AMissingFileIsNotTakenForAMissingImport) {
  const TempFolder temp(L"absent");
  try {
    platform::SharedLibrary::open(temp.path() / L"absent.dll");
    FAIL() << "a missing library was loaded";
  } catch (const std::runtime_error& failure) {
    const std::string what = failure.what();
    EXPECT_NE(what.find(system_message(ERROR_MOD_NOT_FOUND)), std::string::npos) << what;
    EXPECT_EQ(what.find("imports"), std::string::npos) << what;
  }
}

// A bare name is looked for in the system's folders, never in the current folder, where
// anyone who can drop a file could plant a library.
TEST(SharedLibrary, BareNameSkipsTheCurrentFolder) {
  const TempFolder temp(L"current");
  place_library(temp.path(), true);
  const CurrentFolder current(temp.path());
  EXPECT_THROW(platform::SharedLibrary::open(fs::path(kLibrary)), std::runtime_error);
}

TEST(SharedLibrary, BareNameFindsASystemLibrary) {
  const platform::SharedLibrary library = platform::SharedLibrary::open("kernel32.dll");
  EXPECT_NE(library.function("GetTickCount"), nullptr);
}

// The last owner unloads the library, so that the component's file can be replaced.
TEST(SharedLibrary, IsUnloadedByItsLastOwner) {
  const TempFolder temp(L"unload");
  const fs::path path = place_library(temp.path(), true);
  {
    platform::SharedLibrary first = platform::SharedLibrary::open(path);
    platform::SharedLibrary second = std::move(first);
    ASSERT_NE(GetModuleHandleW(kLibrary), nullptr);
    EXPECT_EQ(library_value(second), 42);
  }
  EXPECT_EQ(GetModuleHandleW(kLibrary), nullptr);
  EXPECT_TRUE(DeleteFileW(path.c_str())) << system_message(GetLastError());
}

const PathCase kModelFiles[] = {
    {"ASCII", L"ggml-base-q8_0.bin"},
    {"accented", L"mod\u00E8le.bin"},
    {"Chinese", L"\u6A21\u578B \u6587\u4EF6.bin"},
    {"Korean", L"\uBAA8\uB378.bin"},
    {"beyond the BMP", L"\U0001F600 model.bin"},
};

class CLibraryPath : public testing::TestWithParam<PathCase> {};

// Whatever the ANSI code page, the C runtime opens the file by the narrow path.
TEST_P(CLibraryPath, OpensTheFileWithTheCRuntime) {
  const TempFolder temp(L"models");
  const fs::path model = temp.path() / L"\u6A21\u578B" / GetParam().path;
  fs::create_directories(model.parent_path());
  write_file(model, "ggml");

  const std::string narrow = platform::narrow_path_for_c_library(model);
  std::FILE* file = std::fopen(narrow.c_str(), "rb");
  ASSERT_NE(file, nullptr) << "fopen cannot open " << narrow;
  char content[8] = {};
  const std::size_t count = std::fread(content, 1, sizeof content, file);
  std::fclose(file);
  EXPECT_EQ(std::string(content, count), "ggml");
}

INSTANTIATE_TEST_SUITE_P(Files, CLibraryPath, testing::ValuesIn(kModelFiles), ByCaseName());

TEST(CLibraryPath, KeepsAnAsciiPathAsItIs) {
  EXPECT_EQ(platform::narrow_path_for_c_library(L"C:\\Ostrelo\\asr\\ggml-base-q8_0.bin"),
            "C:\\Ostrelo\\asr\\ggml-base-q8_0.bin");
}

// A file that does not exist yet has no short form to fall back on.
TEST(CLibraryPath, OfAMissingFileOutsideTheCodePageIsRefused) {
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8: every path has a form";
  const TempFolder temp(L"missing");
  const fs::path missing = temp.path() / L"\U0001F600.bin";
  try {
    platform::narrow_path_for_c_library(missing);
    FAIL() << "a path outside the code page was given a narrow form";
  } catch (const std::runtime_error& failure) {
    EXPECT_TRUE(is_utf8(failure.what())) << "not UTF-8: " << failure.what();
    EXPECT_NE(std::string(failure.what()).find(utf8(missing.native())), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrelo::win32_testing
