// The console of ostrelo-console: quick-edit mode off (a click in the window would
// otherwise pause the service), colours through virtual-terminal processing, UTF-8
// output; and standard error that is a pipe or missing, as for the windowed executable.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

UniqueHandle open_console(const wchar_t* name) {
  return UniqueHandle(CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
}

DWORD console_mode(HANDLE handle) {
  DWORD mode = 0;
  GetConsoleMode(handle, &mode);
  return mode;
}

// Runs in a console without a window. Its standard input and error become the console's
// own, as for ostrelo-console started in a console window; it reports on standard output.
int report_console_modes(const std::vector<std::wstring>&) {
  const HANDLE report = GetStdHandle(STD_OUTPUT_HANDLE);
  const UniqueHandle input = open_console(L"CONIN$");
  const UniqueHandle output = open_console(L"CONOUT$");
  if (!input.valid() || !output.valid()) return 2;
  SetStdHandle(STD_INPUT_HANDLE, input.get());
  SetStdHandle(STD_ERROR_HANDLE, output.get());

  // As a console window starts: quick edit on, no virtual-terminal processing, the OEM
  // code page. Windows changes quick edit only together with ENABLE_EXTENDED_FLAGS; Wine
  // does without, so the second call leaves that flag off there, and the code under
  // test must set it again.
  const DWORD usual = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                      ENABLE_INSERT_MODE | ENABLE_QUICK_EDIT_MODE;
  SetConsoleMode(input.get(), usual | ENABLE_EXTENDED_FLAGS);
  SetConsoleMode(input.get(), usual);
  SetConsoleMode(output.get(), ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
  SetConsoleOutputCP(437);

  platform::disable_console_quickedit();
  const bool colour = platform::stderr_shows_colour();
  platform::use_utf8_console_output();

  const std::string text = "input_mode=" + std::to_string(console_mode(input.get())) +
                           "\noutput_mode=" + std::to_string(console_mode(output.get())) +
                           "\ncolour=" + (colour ? "yes" : "no") +
                           "\noutput_code_page=" + std::to_string(GetConsoleOutputCP()) + "\n";
  DWORD written = 0;
  WriteFile(report, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  return 0;
}
[[maybe_unused]] const bool registered =
    register_child_action(L"report-console-modes", report_console_modes);

DWORD reported_number(const std::string& output, const std::string& key) {
  const std::size_t at = output.find(key + "=");
  if (at == std::string::npos) return 0;
  return static_cast<DWORD>(std::stoul(output.substr(at + key.size() + 1)));
}

TEST(Console, QuickEditOffColoursOnUtf8Output) {
  if (!pseudo_console_available()) GTEST_SKIP() << "no pseudo console on this system";
  ChildOptions options;
  options.pseudo_console = true;
  const ChildResult child = run_child(L"report-console-modes", {}, options);
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exit_code, 0u) << child.output;

  const DWORD input_mode = reported_number(child.output, "input_mode");
  EXPECT_EQ(input_mode & ENABLE_QUICK_EDIT_MODE, 0u) << child.output;
  EXPECT_NE(input_mode & ENABLE_EXTENDED_FLAGS, 0u) << "quick edit is changed only with this flag";
  const DWORD kept = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_INSERT_MODE;
  EXPECT_EQ(input_mode & kept, kept) << "other input modes were lost";

  EXPECT_NE(child.output.find("colour=yes"), std::string::npos) << child.output;
  const DWORD output_mode = reported_number(child.output, "output_mode");
  EXPECT_NE(output_mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u) << child.output;
  EXPECT_NE(output_mode & ENABLE_PROCESSED_OUTPUT, 0u) << child.output;

  EXPECT_EQ(reported_number(child.output, "output_code_page"), static_cast<DWORD>(CP_UTF8));
}

struct StandardErrorCase {
  const char* name;
  HANDLE (*make)(Pipe& pipe);
  bool present;
};

const StandardErrorCase kStandardErrors[] = {
    {"pipe", [](Pipe& pipe) { return pipe.write.get(); }, true},
    {"null handle", [](Pipe&) -> HANDLE { return nullptr; }, false},
    {"invalid handle", [](Pipe&) { return INVALID_HANDLE_VALUE; }, false},
};

class StandardError : public testing::TestWithParam<StandardErrorCase> {};

// A log written to a pipe or file gets no colour sequences; a process without standard
// error (the windowed executable) writes no lines there at all.
TEST_P(StandardError, IsUsedOnlyWhenPresentAndColouredOnlyOnAConsole) {
  Pipe pipe = make_pipe();
  const ScopedStdHandle replaced(STD_ERROR_HANDLE, GetParam().make(pipe));
  EXPECT_EQ(platform::has_stderr(), GetParam().present);
  EXPECT_FALSE(platform::stderr_shows_colour());
}

INSTANTIATE_TEST_SUITE_P(Handles, StandardError, testing::ValuesIn(kStandardErrors), ByCaseName());

}  // namespace
}  // namespace ostrelo::win32_testing
