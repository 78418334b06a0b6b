// Paths cross the service as UTF-8 text and reach the system as UTF-16: every letter,
// those beyond the Basic Multilingual Plane included, must survive both ways.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  const char* name;
  std::string utf8;
  std::wstring utf16;
};

const NameCase kNames[] = {
    {"ASCII", "subtitles.json", L"subtitles.json"},
    {"accented", "Zo\xC3\xAB Bront\xC3\xAB.json", L"Zo\u00EB Bront\u00EB.json"},
    {"Chinese", "\xE5\xAD\x97\xE5\xB9\x95 \xE7\xBC\x93\xE5\xAD\x98.json", L"\u5B57\u5E55 \u7F13\u5B58.json"},
    {"Cyrillic", "\xD0\xA1\xD1\x83\xD0\xB1\xD1\x82\xD0\xB8\xD1\x82\xD1\x80\xD1\x8B", L"\u0421\u0443\u0431\u0442\u0438\u0442\u0440\u044B"},
    {"Korean", "\xEC\x9E\x90\xEB\xA7\x89.json", L"\uC790\uB9C9.json"},
    {"beyond the BMP", "\xF0\x9F\x98\x80 \xF0\xA0\x80\x80.json", L"\U0001F600 \U00020000.json"},
};

class Utf8Path : public testing::TestWithParam<NameCase> {};

TEST_P(Utf8Path, ConvertsToTheSameUtf16AndBack) {
  const NameCase& name = GetParam();
  EXPECT_EQ(platform::path_from_utf8(name.utf8).native(), name.utf16);
  EXPECT_EQ(platform::path_to_utf8(fs::path(name.utf16)), name.utf8);
}

// A file made through the UTF-8 path carries exactly that name on disk, and a listing of
// the folder gives the same UTF-8 text back.
TEST_P(Utf8Path, NamesTheFileOnDisk) {
  const NameCase& name = GetParam();
  const TempFolder folder(L"names");
  const fs::path file = platform::path_from_utf8(platform::path_to_utf8(folder.path()) + "\\" + name.utf8);
  write_file(file, "cues");

  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((folder.path().native() + L"\\*.*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> names;
  do {
    if (std::wstring_view(found.cFileName) != L"." && std::wstring_view(found.cFileName) != L"..") {
      names.emplace_back(found.cFileName);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  EXPECT_EQ(names, std::vector<std::wstring>{name.utf16});

  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    listed.push_back(platform::path_to_utf8(entry.path().filename()));
  }
  EXPECT_EQ(listed, std::vector<std::string>{name.utf8});
}

INSTANTIATE_TEST_SUITE_P(Names, Utf8Path, testing::ValuesIn(kNames), ByCaseName());

TEST(Utf8Path, KeepsDriveAndBackslashes) {
  const std::string text = "C:\\Users\\\xE5\xBC\xA0\xE4\xBC\x9F\\AppData\\Local\\Ostrelo";
  const fs::path path = platform::path_from_utf8(text);
  EXPECT_EQ(path.native(), L"C:\\Users\\\u5F20\u4F1F\\AppData\\Local\\Ostrelo");
  EXPECT_EQ(platform::path_to_utf8(path.parent_path()),
            "C:\\Users\\\xE5\xBC\xA0\xE4\xBC\x9F\\AppData\\Local");
  EXPECT_EQ(platform::path_to_utf8(path.root_name()), "C:");
}

}  // namespace
}  // namespace ostrelo::win32_testing
