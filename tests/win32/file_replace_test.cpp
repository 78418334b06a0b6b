// Every file the service keeps is written to a temporary sibling, flushed, and moved
// over its target in one step, so that a crash leaves the old file or the new one.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

namespace fs = std::filesystem;

const PathCase kNames[] = {
    {"ASCII", L"config.json"},
    {"Chinese", L"\u5B57\u5E55.json"},
    {"beyond the BMP", L"\U0001F600.json"},
};

class FileReplacement : public testing::TestWithParam<PathCase> {};

TEST_P(FileReplacement, PutsTheNewContentInPlace) {
  const TempFolder temp(L"replace");
  const fs::path target = temp.path() / GetParam().path;
  const fs::path temporary = temp.path() / (GetParam().path + L".tmp");
  write_file(target, "old");
  write_file(temporary, "new");

  platform::flush_to_disk(temporary);
  platform::replace_file(temporary, target);

  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(temporary));
}

INSTANTIATE_TEST_SUITE_P(Names, FileReplacement, testing::ValuesIn(kNames), ByCaseName());

// A reader that holds the target without delete sharing keeps it in place; after a few
// tries the move gives up with the system's reason and both files stay as they were.
TEST(FileReplacement, OverATargetHeldOpenLeavesBothFiles) {
  const TempFolder temp(L"held");
  const fs::path target = temp.path() / L"\u5B57\u5E55.json";
  const fs::path temporary = temp.path() / L"\u5B57\u5E55.json.tmp";
  write_file(target, "old");
  write_file(temporary, "new");
  const UniqueHandle reader(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader.valid());

  try {
    platform::replace_file(temporary, target);
    FAIL() << "a file held open without delete sharing was replaced";
  } catch (const fs::filesystem_error& failure) {
    EXPECT_TRUE(failure.code().value() == ERROR_ACCESS_DENIED ||
                failure.code().value() == ERROR_SHARING_VIOLATION)
        << failure.code().value();
    if (failure.code().value() == ERROR_ACCESS_DENIED) {
      EXPECT_TRUE(failure.code() == std::errc::permission_denied) << "compares as a Windows error";
    }
    EXPECT_TRUE(is_utf8(failure.what())) << "not UTF-8: " << failure.what();
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(temporary), "new");
}

TEST(FlushToDisk, OfAMissingFileGivesTheSystemsReason) {
  const TempFolder temp(L"flush");
  const fs::path missing = temp.path() / L"\u7F3A\u5C11.json";
  try {
    platform::flush_to_disk(missing);
    FAIL() << "a missing file was flushed";
  } catch (const std::system_error& failure) {
    EXPECT_EQ(failure.code().value(), ERROR_FILE_NOT_FOUND);
    const std::string what = failure.what();
    ASSERT_TRUE(is_utf8(what)) << "not UTF-8: " << what;
    EXPECT_NE(what.find(utf8(missing.native())), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace ostrelo::win32_testing
