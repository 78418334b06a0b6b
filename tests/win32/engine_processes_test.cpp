// The child processes of the local engines on Windows: a server started without a
// window in a process group of its own with its output appended to a log, commands run
// through the command interpreter with extra environment variables and merged output,
// captured runs with a time limit, cancels that end a whole process tree, taskkill, and
// the reading of netstat's GBK table.
#include <gtest/gtest.h>
#include <windows.h>

#include <winternl.h>

#include <cstring>
#include <thread>

#include "platform/netstat.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

namespace fs = std::filesystem;

// The root of a new process group starts with Ctrl+C ignored (bit 0 of the undocumented
// ConsoleFlags that follow four ULONGs and the console handle in the process parameters).
bool ctrl_c_ignored() {
  const auto* parameters = NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters;
  ULONG console_flags = 0;
  // The declared structure has no member for this field, so it is read by offset: 4 * 4 + 8 = 24
  // bytes in a 64-bit process, 4 * 4 + 4 = 20 in a 32-bit one. Copying the bytes avoids reading
  // through a pointer of an unrelated type.
  std::memcpy(&console_flags, reinterpret_cast<const char*>(parameters) + 4 * sizeof(ULONG) + sizeof(HANDLE),
              sizeof console_flags);
  return (console_flags & 1) != 0;
}

// Writes what it got to standard output (the server log), then waits to be ended.
int serve(const std::vector<std::wstring>& arguments) {
  // Each argument gets its own brackets, so a wrong split shows: "-m" and "C:\models\a b.gguf"
  // give "server [-m] [C:\models\a b.gguf]", while a path cut at its space would give two pairs.
  std::string text = "server";
  for (const auto& argument : arguments) text += " [" + utf8(argument) + "]";
  // The call returns the length without the terminating null, so the resize cuts the buffer to the
  // path itself.
  std::wstring folder(32768, L'\0');
  folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  // The window fact stays last, because the test polls the log for "window=" before it reads the
  // other facts. A new fact belongs before it.
  text += "\nfolder=" + utf8(folder) + "\nctrl_c_ignored=" + (ctrl_c_ignored() ? "yes" : "no") +
          "\nwindow=" + (GetConsoleWindow() != nullptr && IsWindowVisible(GetConsoleWindow()) ? "shown" : "none") +
          "\n";
  platform::write_stdout(text);
  // Keeps the server alive while the test checks it, yet lets it end by itself if nobody kills it.
  Sleep(60000);
  return 0;
}

// Sleeps three times as long as the 20 s bounds of the tests below, so a run that returns within
// them was ended and did not finish by itself.
int sleep_long(const std::vector<std::wstring>&) {
  Sleep(60000);
  return 0;
}

// Runs during static initialisation, so both names are known when main asks for the requested
// child action. The second is registered only if the first call returns true.
[[maybe_unused]] const bool registered =
    register_child_action(L"serve", serve) && register_child_action(L"sleep-long", sleep_long);

// The command line that runs this program as "--child NAME", for the command interpreter.
std::string child_command(const std::string& action) {
  // The quotes keep a program path with spaces in one piece. The action is not quoted, so its name
  // must have no spaces.
  return "\"" + utf8(this_program().native()) + "\" --child " + action;
}

// For an end requested from outside the process object, which may take effect only after the
// request has returned.
bool ends_within(platform::ServerProcess& process, std::chrono::milliseconds limit) {
  return wait_until([&] { return process.has_exited(); }, limit);
}

TEST(EngineServerStart, AppendsItsOutputToTheLogInItsOwnGroupWithoutAWindow) {
  const TempFolder temp(L"engine-server");
  const fs::path folder = temp.path() / L"\u5F15\u64CE hy-mt";
  fs::create_directories(folder);
  const fs::path log = temp.path() / L"hy-mt-server.log";
  // Earlier content in the log makes a start that truncates the file fail the comparison below.
  write_file(log, "earlier run\n");

  auto server = platform::start_server(this_program(), {"--child", "serve", "-m", "C:\\models\\a b.gguf"},
                                       folder, log);
  // The start does not wait for the child's output, so the log is polled. The stream after the
  // macro puts what was logged so far into the failure message.
  ASSERT_TRUE(wait_until([&] { return read_file(log).find("window=") != std::string::npos; }, 10s))
      << read_file(log);
  const std::string text = read_file(log);
  // Searching backwards from position 0 can match only at the very start, so the new output must
  // follow the old line directly.
  EXPECT_EQ(text.rfind("earlier run\nserver [-m] [C:\\models\\a b.gguf]\n", 0), 0u) << text;
  EXPECT_NE(text.find("folder=" + utf8(folder.native())), std::string::npos) << text;
  EXPECT_NE(text.find("ctrl_c_ignored=yes"), std::string::npos) << "not in a process group of its own";
  EXPECT_NE(text.find("window=none"), std::string::npos) << text;

  EXPECT_FALSE(server->has_exited());
  server->kill();
  // Checked without waiting: kill() has to return only once the process has really ended.
  EXPECT_TRUE(server->has_exited());
}

TEST(EngineServerStart, AMissingProgramIsTheSystemsReason) {
  const TempFolder temp(L"engine-missing");
  try {
    platform::start_server(temp.path() / L"llama-server.exe", {}, temp.path(), temp.path() / L"x.log");
    FAIL() << "a missing program was started";
  } catch (const std::system_error& failure) {
    // The exception carries the plain Win32 error number, not a translated one.
    EXPECT_EQ(failure.code().value(), ERROR_FILE_NOT_FOUND);
  }
}

TEST(EngineShellCommand, RunsWithTheExtraVariablesAndMergedOutput) {
  const TempFolder temp(L"engine-shell");
  std::string output;
  // No space stands before the first "&", as echo would print it as part of the value. "1>&2"
  // sends one line to standard error, a bare "cd" prints the working folder, and "exit /b 5" sets
  // the code checked below. "Path" hands over the current PATH under another spelling, which
  // Windows takes for the same variable.
  const int code = platform::run_shell_command(
      "echo value=%OSTRELO_STEP%& echo to-error 1>&2 & cd & exit /b 5", temp.path(),
      {{"OSTRELO_STEP", "a b \xE6\xA8\xA1\xE5\x9E\x8B"}, {"Path", platform::env("PATH").value_or("")}},
      [&output](std::string_view bytes) { output.append(bytes); });
  EXPECT_EQ(code, 5);
  // Only the ASCII start is compared, since the bytes of the Chinese letters depend on the code
  // page the interpreter writes in.
  EXPECT_NE(output.find("value=a b"), std::string::npos) << output;
  EXPECT_NE(output.find("to-error"), std::string::npos) << output;
  EXPECT_NE(output.find(utf8(temp.path().filename().native())), std::string::npos) << "working folder: " << output;
}

TEST(EngineShellCommand, ACancelEndsTheCommandAndWhatItStarted) {
  const TempFolder temp(L"engine-cancel");
  platform::CommandCancel cancel;
  // The command blocks this thread, so the cancel comes from a second one. The half second gives
  // the interpreter time to start the sleeper, which is the process the cancel must reach as well.
  std::thread canceller([&cancel] {
    Sleep(500);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  platform::run_shell_command(child_command("sleep-long"), temp.path(), {}, [](std::string_view) {}, &cancel);
  // Needed before the scope ends: destroying a thread that is still joinable terminates the
  // program, and the thread uses the local cancel object.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the command outlived its cancel";
}

TEST(EngineCapturedRun, ATimeOutEndsTheProgram) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::run_captured({utf8(this_program().native()), "--child", "sleep-long"}, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // "/d" skips the AutoRun commands of the registry, whose output would break the exact
  // comparison. The CR LF shows that captured output is passed on untranslated.
  const auto echo = platform::run_captured({"cmd", "/d", "/c", "echo captured"}, 10s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->exit_code, 0);
  EXPECT_EQ(echo->output, "captured\r\n");
  // A program that cannot be started gives the same empty result as a time-out, not an exception.
  EXPECT_FALSE(platform::run_captured({"no-such-program-of-the-tests"}, 1s));
}

TEST(EngineProcessKill, TaskkillAndKillProcessEndAServer) {
  const TempFolder temp(L"engine-kill");
  auto first = platform::start_server(this_program(), {"--child", "sleep-long"}, temp.path(), temp.path() / L"a.log");
  // The result of taskkill itself is not looked at; what counts is that the server ends.
  platform::run_captured({"taskkill", "/PID", std::to_string(first->pid()), "/F"}, 10s);
  EXPECT_TRUE(ends_within(*first, 10s)) << "taskkill did not end the server";

  auto second = platform::start_server(this_program(), {"--child", "sleep-long"}, temp.path(), temp.path() / L"b.log");
  EXPECT_TRUE(platform::kill_process(second->pid()));
  EXPECT_TRUE(ends_within(*second, 10s));
  EXPECT_EQ(platform::current_process_id(), static_cast<std::int64_t>(GetCurrentProcessId()));
}

TEST(EngineFindProgram, FindsTheCommandInterpreterWithItsExtension) {
  const auto found = platform::find_program("cmd");
  ASSERT_TRUE(found);
  // The comparison is case-sensitive, so the added extension must come back in lower case.
  EXPECT_EQ(utf8(found->filename().native()), "cmd.exe");
  EXPECT_FALSE(platform::find_program("no-such-program-of-the-tests"));
}

TEST(NetstatTable, TheRecordedGbkSampleGivesTheListenersOfEachPort) {
  const std::string bytes = read_file(fixture_path(L"netstat-ano-zh-cn.gbk"));
  EXPECT_EQ(platform::netstat_listening_pids(bytes, 8765), std::vector<std::string>{"13236"});
  EXPECT_EQ(platform::netstat_listening_pids(bytes, 8791), std::vector<std::string>{"20480"});
  // 8765 is also the tail of 18765, so a match on the end of the address would mix 7788 into the
  // first result. Comparing whole lists also catches a process id given twice.
  EXPECT_EQ(platform::netstat_listening_pids(bytes, 18765), std::vector<std::string>{"7788"});
  EXPECT_TRUE(platform::netstat_listening_pids(bytes, 50123).empty());  // connections only
}

}  // namespace
}  // namespace ostrelo::win32_testing
