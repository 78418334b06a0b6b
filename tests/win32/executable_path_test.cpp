// The executable's own full path, from which the manifest's folder and the daemon's
// start are worked out: copies of this program in folders with awkward names report
// where they are.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

namespace fs = std::filesystem;

int print_executable_path(const std::vector<std::wstring>&) {
  platform::write_stdout(platform::path_to_utf8(platform::executable_path()));
  return 0;
}
[[maybe_unused]] const bool registered = register_child_action(L"print-executable-path", print_executable_path);

const PathCase kFolders[] = {
    {"plain", L"Ostrelo"},
    {"spaces", L"Program Files\\Ostrelo Service"},
    {"Chinese", L"\u7528\u6237 \u5F20\u4F1F\\\u6717\u8BFB\u670D\u52A1"},
    {"accented", L"Zo\u00EB\\Servi\u00E7o"},
    {"beyond the BMP", L"\U0001F600\\\U00020000"},
};

class ExecutablePath : public testing::TestWithParam<PathCase> {};

void expect_reported_path(const fs::path& copy) {
  ChildOptions options;
  options.program = copy;
  const ChildResult child = run_child(L"print-executable-path", {}, options);

  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_EQ(child.output, utf8(copy.native()));
}

TEST_P(ExecutablePath, IsTheFullPathTheProgramWasStartedFrom) {
  const TempFolder temp(L"exe");
  expect_reported_path(copy_of_this_program(temp.path() / GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(Folders, ExecutablePath, testing::ValuesIn(kFolders), ByCaseName());

// The longest path a program can be started from fills a MAX_PATH buffer to its last
// character but one, which the terminating null takes.
TEST(ExecutablePathLength, ReadsThePathThatFillsMaxPath) {
  const TempFolder temp(L"long");
  const std::size_t used = temp.path().native().size() + 1 + this_program().filename().native().size() + 1;
  ASSERT_LT(used, MAX_PATH - 1u);
  const std::wstring folder(MAX_PATH - 1 - used, L'\u5B57');
  expect_reported_path(copy_of_this_program(temp.path() / folder));
}

}  // namespace
}  // namespace ostrelo::win32_testing
