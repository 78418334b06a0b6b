// The environment and the home folder as the data directory is built from them:
// %LOCALAPPDATA%\Ostrelo, or %USERPROFILE%\AppData\Local\Ostrelo without it.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

namespace fs = std::filesystem;

// Letters beyond the BMP take two UTF-16 units but one four-byte UTF-8 sequence: U+1F600 is D83D
// DE00 and becomes F0 9F 98 80. Converting the halves one by one would break them.
const PathCase kLocalAppDataCases[] = {
    {"plain", L"C:\\Users\\ann\\AppData\\Local"},
    {"Chinese user name", L"C:\\Users\\张伟\\AppData\\Local"},
    {"letters outside the BMP", L"D:\\Profiles\\\U0001F600 \U00020000\\AppData\\Local"},
    {"accented letters and spaces", L"C:\\Users\\Zoë Brontë\\AppData\\Local"},
};

class LocalAppData : public testing::TestWithParam<PathCase> {};

TEST_P(LocalAppData, ReadsBackAsTheSamePathInUtf8) {
  const ScopedEnvironmentVariable variable(L"LOCALAPPDATA", GetParam().path);
  const std::optional<std::string> value = platform::env("LOCALAPPDATA");
  ASSERT_TRUE(value.has_value());
  // The UTF-8 is compared with the test's own conversion first, then turned back into a path, so
  // two errors that cancel each other out do not pass.
  EXPECT_EQ(*value, utf8(GetParam().path));
  EXPECT_EQ(platform::path_from_utf8(*value).native(), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Values, LocalAppData, testing::ValuesIn(kLocalAppDataCases), ByCaseName());

// GetEnvironmentVariableW returns 0 in both cases, and only the last error tells them apart.
// Callers see std::nullopt for unset and "" for empty.
TEST(Environment, TellsAnUnsetVariableFromAnEmptyOne) {
  {
    const ScopedEnvironmentVariable unset(L"OSTRELO_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(platform::env("OSTRELO_TEST_VARIABLE"), std::nullopt);
  }
  const ScopedEnvironmentVariable empty(L"OSTRELO_TEST_VARIABLE", L"");
  EXPECT_EQ(platform::env("OSTRELO_TEST_VARIABLE"), std::optional<std::string>(""));
}

TEST(Environment, ReadsAValueLongerThanAPath) {
  // 5000 units are far beyond MAX_PATH (260), and each of these letters takes three bytes, so
  // 15000 bytes must come back uncut.
  const std::wstring value(5000, L'字');
  const ScopedEnvironmentVariable variable(L"OSTRELO_TEST_VARIABLE", value);
  EXPECT_EQ(platform::env("OSTRELO_TEST_VARIABLE"), utf8(value));
}

// The data directory made from a non-ASCII LOCALAPPDATA is the folder that the system
// itself finds under that name.
TEST(DataDirectory, IsMadeWhereTheSystemFindsIt) {
  const TempFolder temp(L"local");
  const std::wstring local = temp.path().native() + L"\\Пользователь 张伟\\AppData\\Local";
  const ScopedEnvironmentVariable variable(L"LOCALAPPDATA", local);

  const fs::path data_dir = platform::path_from_utf8(*platform::env("LOCALAPPDATA")) / "Ostrelo";
  fs::create_directories(data_dir / "logs");

  // Asks with the original wide string and not with data_dir. A wrong conversion would still
  // create a folder, only under another name, and this lookup would miss it.
  const DWORD attributes = GetFileAttributesW((local + L"\\Ostrelo\\logs").c_str());
  // Must come before the directory check: INVALID_FILE_ATTRIBUTES has all bits set, so the
  // directory bit would look set for a missing folder too.
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "error " << GetLastError();
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// std::nullopt stands for an unset variable, which the table keeps apart from an empty one.
struct HomeCase {
  const char* name;
  std::optional<std::wstring> user_profile;
  std::optional<std::wstring> home_drive;
  std::optional<std::wstring> home_path;
  std::wstring expected;
};

// The profile wins even when drive and path are set, and an empty profile counts as none. Drive
// and path are used only together: "E:" and "\Home\ann" give "E:\Home\ann", while "E:" alone falls
// back to "C:\".
const HomeCase kHomeCases[] = {
    {"user profile", L"C:\\Users\\张伟", L"D:", L"\\Other", L"C:\\Users\\张伟"},
    {"empty user profile", L"", L"D:", L"\\Users\\Zoë", L"D:\\Users\\Zoë"},
    {"no user profile", std::nullopt, L"E:", L"\\Home\\ann", L"E:\\Home\\ann"},
    {"nothing at all", std::nullopt, std::nullopt, std::nullopt, L"C:\\"},
    {"drive without path", std::nullopt, L"E:", std::nullopt, L"C:\\"},
};

class HomeDir : public testing::TestWithParam<HomeCase> {};

TEST_P(HomeDir, ComesFromTheProfileVariables) {
  // Every case fixes all three variables, so the values of the machine running the test cannot
  // decide the result.
  const ScopedEnvironmentVariable profile(L"USERPROFILE", GetParam().user_profile);
  const ScopedEnvironmentVariable drive(L"HOMEDRIVE", GetParam().home_drive);
  const ScopedEnvironmentVariable path(L"HOMEPATH", GetParam().home_path);
  EXPECT_EQ(platform::home_dir().native(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Variables, HomeDir, testing::ValuesIn(kHomeCases), ByCaseName());

}  // namespace
}  // namespace ostrelo::win32_testing
