// The console of ostrelo-console: quick-edit mode off (a click in the window would
// otherwise pause the service), colours through virtual-terminal processing, UTF-8
// output; and standard error that is a pipe or missing, as for the windowed executable.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/win32/win32_common.hpp"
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

// The log's lines as a console in a Chinese or Western code page shows them: written as
// UTF-16, read back from the screen buffer. Reports "shown=yes" when row 0 holds the line.
int write_log_line_to_console(const std::vector<std::wstring>& arguments) {
  const HANDLE report = GetStdHandle(STD_OUTPUT_HANDLE);
  const UniqueHandle output = open_console(L"CONOUT$");
  if (!output.valid() || arguments.size() != 1) return 2;
  SetStdHandle(STD_ERROR_HANDLE, output.get());
  SetConsoleOutputCP(static_cast<UINT>(std::stoul(arguments[0])));
  const std::wstring line = L"端口 8790 已被占用 — 日志 ✓";
  platform::write_stderr(platform::win32::narrow(line));

  std::wstring shown(line.size(), L'\0');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(output.get(), shown.data(), static_cast<DWORD>(shown.size()), COORD{0, 0}, &read);
  shown.resize(read);
  const std::string text = std::string("shown=") + (shown == line ? "yes" : "no:" + platform::win32::narrow(shown)) + "\n";
  DWORD written = 0;
  WriteFile(report, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  return 0;
}
[[maybe_unused]] const bool registered_log_line =
    register_child_action(L"write-log-line-to-console", write_log_line_to_console);

class ConsoleCodePage : public testing::TestWithParam<UINT> {};

TEST_P(ConsoleCodePage, ShowsTheLogsChineseLinesAsTheyAre) {
  if (!pseudo_console_available()) GTEST_SKIP() << "no pseudo console on this system";
  ChildOptions options;
  options.pseudo_console = true;
  const ChildResult child = run_child(L"write-log-line-to-console", {std::to_wstring(GetParam())}, options);
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_NE(child.output.find("shown=yes"), std::string::npos) << child.output;
}

INSTANTIATE_TEST_SUITE_P(CodePages, ConsoleCodePage, testing::Values(936u, 1252u, 437u));

// Redirected, the same text is its UTF-8 bytes (the C runtime's text mode ends the line
// with CR LF).
int write_log_line_to_standard_error(const std::vector<std::wstring>&) {
  platform::write_stderr("端口 8790 ✓\n");
  return 0;
}
[[maybe_unused]] const bool registered_redirected =
    register_child_action(L"write-log-line-to-standard-error", write_log_line_to_standard_error);

TEST(ConsoleOutput, RedirectedStandardErrorGetsTheBytesAsTheyAre) {
  const ChildResult child = run_child(L"write-log-line-to-standard-error", {});
  ASSERT_TRUE(child.exited);
  EXPECT_NE(child.output.find("端口 8790 ✓\r\n"), std::string::npos) << child.output;
}

int report_console_is_own(const std::vector<std::wstring>&) {
  const std::string text = std::string("own=") + (platform::console_is_own() ? "yes" : "no") + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  return 0;
}
[[maybe_unused]] const bool registered_own = register_child_action(L"report-console-is-own", report_console_is_own);

// A console made for the process alone (as a double-click makes one) is its own; a
// process without a console has none to keep open.
TEST(ConsoleOutput, AConsoleMadeForTheProcessIsItsOwn) {
  if (!pseudo_console_available()) GTEST_SKIP() << "no pseudo console on this system";
  ChildOptions own;
  own.pseudo_console = true;
  const ChildResult in_own = run_child(L"report-console-is-own", {}, own);
  EXPECT_NE(in_own.output.find("own=yes"), std::string::npos) << in_own.output;
  ChildOptions none;
  none.creation_flags = DETACHED_PROCESS;
  const ChildResult without = run_child(L"report-console-is-own", {}, none);
  EXPECT_NE(without.output.find("own=no"), std::string::npos) << without.output;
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
