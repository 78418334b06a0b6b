// The detached start of the daemon, and the process's own end.
//
// A starter (this program as a child) calls spawn_detached and exits at once, as the
// launcher and the native host do. The process it starts (this program again) waits
// until the test has seen the starter end, then writes a report of what it got: its
// arguments, working folder, console, process group, standard handles and whether a
// handle of the starter reached it. It stays until the test releases it.
#include <gtest/gtest.h>
#include <windows.h>

#include <winternl.h>

#include <cstring>
#include <map>

#include "platform/platform.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

namespace fs = std::filesystem;

// Arguments that the command line must carry through unchanged.
const std::vector<std::string> kAwkwardArguments = {
    "--daemon",
    "",
    "two words",
    "tab\tinside",
    "say \"hi\"",
    "trailing backslash\\",
    "C:\\Program Files\\Ostrelo\\",
    "back\\\\slashes\\\"quote",
    "\xE5\xAD\x97\xE5\xB9\x95 \xF0\x9F\x98\x80",
    "chrome-extension://abcdefghijklmnop/",
};

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

std::string unhex(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::wstring unique_name(std::wstring_view purpose) {
  static unsigned counter = 0;
  return L"ostrelo-test-" + std::wstring(purpose) + L"-" + std::to_wstring(GetCurrentProcessId()) +
         L"-" + std::to_wstring(++counter);
}

bool wait_for_named_event(const std::wstring& name) {
  const UniqueHandle event(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
  return event.valid() && WaitForSingleObject(event.get(), 20000) == WAIT_OBJECT_0;
}

std::string handle_kind(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR: return "character device";
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "file";
    default: return "unknown";
  }
}

// The root of a new process group starts with Ctrl+C ignored: the system sets bit 0 of
// ConsoleFlags in the process parameters. The field is not documented; it follows
// MaximumLength, Length, Flags, DebugFlags (four ULONGs) and ConsoleHandle.
bool ctrl_c_ignored() {
  const auto* parameters = NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters;
  ULONG console_flags = 0;
  std::memcpy(&console_flags,
              reinterpret_cast<const char*>(parameters) + 4 * sizeof(ULONG) + sizeof(HANDLE),
              sizeof console_flags);
  return (console_flags & 1) != 0;
}

// Whether the process has a console: the console's screen buffer opens only then.
bool has_console() {
  const UniqueHandle screen(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
  return screen.valid();
}

std::wstring current_folder() {
  std::wstring folder(32768, L'\0');
  folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  return folder;
}

// Arguments: the report's path, the names of the go, release and leak events, then the
// arguments under test.
int report_detached(const std::vector<std::wstring>& arguments) {
  const fs::path report(arguments.at(0));
  write_file(fs::path(report.native() + L".started"), "");
  if (!wait_for_named_event(arguments.at(1))) return 2;

  const UniqueHandle leaked(OpenEventW(SYNCHRONIZE, FALSE, arguments.at(3).c_str()));
  char input[16];
  std::string text;
  text += "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
  text += "console=" + std::string(has_console() ? "attached" : "none") + "\n";
  text += "ctrl_c_ignored=" + std::string(ctrl_c_ignored() ? "yes" : "no") + "\n";
  text += "stdin=" + handle_kind(STD_INPUT_HANDLE) + "\n";
  text += "stdout=" + handle_kind(STD_OUTPUT_HANDLE) + "\n";
  text += "stderr=" + handle_kind(STD_ERROR_HANDLE) + "\n";
  text += "stdin_bytes=" + std::to_string(platform::read_stdin(input)) + "\n";
  text += "starter_handle=" + std::string(leaked.valid() ? "inherited" : "not inherited") + "\n";
  text += "folder=" + utf8(current_folder()) + "\n";
  for (std::size_t i = 4; i < arguments.size(); ++i) {
    text += "argument=" + hex(utf8(arguments[i])) + "\n";
  }
  const fs::path part(report.native() + L".part");
  write_file(part, text);
  if (!MoveFileExW(part.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING)) return 3;

  return wait_for_named_event(arguments.at(2)) ? 0 : 4;
}

// Arguments: the program to start, its working folder, then what report_detached takes
// before the arguments under test. Holds an inheritable handle, as a browser's native
// host may, which the started process must not get.
int start_detached(const std::vector<std::wstring>& arguments) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const UniqueHandle held(CreateEventW(&inheritable, TRUE, FALSE, arguments.at(5).c_str()));
  std::vector<std::string> passed = {"--child", "report-detached"};
  for (std::size_t i = 2; i < arguments.size(); ++i) passed.push_back(utf8(arguments[i]));
  passed.insert(passed.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  try {
    platform::spawn_detached(fs::path(arguments.at(0)), passed, fs::path(arguments.at(1)));
  } catch (const std::exception& failure) {
    platform::write_stdout(std::string("spawn_detached failed: ") + failure.what());
    return 1;
  }
  return 0;
}

int terminate_self(const std::vector<std::wstring>&) {
  platform::terminate_self();
  return 1;
}

[[maybe_unused]] const bool registered = register_child_action(L"report-detached", report_detached) &&
                                         register_child_action(L"start-detached", start_detached) &&
                                         register_child_action(L"terminate-self", terminate_self);

struct Report {
  std::map<std::string, std::string> facts;
  std::vector<std::string> arguments;
};

Report parse_report(const std::string& text) {
  Report report;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    const std::size_t equals = line.find('=');
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "argument") {
      report.arguments.push_back(unhex(value));
    } else {
      report.facts[key] = value;
    }
  }
  return report;
}

UniqueHandle kill_on_close_job(bool breakaway_allowed) {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (breakaway_allowed ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

class DetachedStart : public testing::Test {
 protected:
  DetachedStart() { fs::create_directories(working_folder_); }

  ~DetachedStart() override {
    SetEvent(release_.get());
    const auto report = read_report();
    if (!report) return;
    const UniqueHandle started(
        OpenProcess(SYNCHRONIZE, FALSE, std::stoul(report->facts.at("pid"))));
    if (started.valid()) WaitForSingleObject(started.get(), 10000);
  }

  ChildResult start(ChildOptions options) {
    options.limit = 10s;
    return run_child(L"start-detached",
                     {program_.native(), working_folder_.native(), report_path_.native(), go_name_,
                      release_name_, leak_name_},
                     std::move(options));
  }

  ChildResult start_in(const UniqueHandle& job) {
    ChildOptions options;
    options.job = job.get();
    return start(std::move(options));
  }

  // Lets the started process write its report, and reads it.
  std::optional<Report> report_after_go() {
    SetEvent(go_.get());
    std::optional<Report> report;
    wait_until([&] { return (report = read_report()).has_value(); }, 10s);
    return report;
  }

  bool started_process_began() const {
    return wait_until([this] { return fs::exists(report_path_.native() + L".started"); }, 10s);
  }

  // The report once it is there and no longer held open by the move that put it there.
  std::optional<Report> read_report() const {
    try {
      return parse_report(read_file(report_path_));
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  }

  const fs::path& working_folder() const { return working_folder_; }

 private:
  TempFolder temp_{L"detached"};
  fs::path program_ = copy_of_this_program(temp_.path() / L"Ostrelo \u670D\u52A1");
  fs::path working_folder_ = temp_.path() / L"\u5DE5\u4F5C \u76EE\u5F55";
  fs::path report_path_ = temp_.path() / L"report.txt";
  std::wstring go_name_ = unique_name(L"go");
  std::wstring release_name_ = unique_name(L"release");
  std::wstring leak_name_ = unique_name(L"leak");
  UniqueHandle go_{CreateEventW(nullptr, TRUE, FALSE, go_name_.c_str())};
  UniqueHandle release_{CreateEventW(nullptr, TRUE, FALSE, release_name_.c_str())};
};

TEST_F(DetachedStart, OutlivesItsStarterAloneWithTheNullDevice) {
  if (!pseudo_console_available()) GTEST_SKIP() << "no pseudo console to start the starter in";
  ChildOptions options;
  options.pseudo_console = true;  // a console that the started process must not share
  const ChildResult starter = start(options);

  ASSERT_TRUE(starter.exited);
  ASSERT_EQ(starter.exit_code, 0u) << starter.output;
  EXPECT_TRUE(starter.output_ended)
      << "the starter's standard output is still held open after it exited";
  const auto report = report_after_go();
  ASSERT_TRUE(report) << "the started process wrote no report after its starter exited";

  EXPECT_EQ(report->arguments, kAwkwardArguments);
  EXPECT_EQ(report->facts.at("folder"), utf8(working_folder().native()));
  EXPECT_EQ(report->facts.at("console"), "none");
  EXPECT_EQ(report->facts.at("ctrl_c_ignored"), "yes") << "not in a process group of its own";
  EXPECT_EQ(report->facts.at("starter_handle"), "not inherited");
  for (const char* stream : {"stdin", "stdout", "stderr"}) {
    EXPECT_EQ(report->facts.at(stream), "character device") << stream << " is not the null device";
  }
  EXPECT_EQ(report->facts.at("stdin_bytes"), "0");
}

// A browser may run its native host in a job object that ends every process in it once
// the host is done, allowing them to break away from it: closed with the kill-on-close
// limit, or ended outright when the port closes, as Firefox does. The daemon must break
// away.
enum class JobEnd { closed, terminated };

class DetachedStartInAJob : public DetachedStart, public testing::WithParamInterface<JobEnd> {};

TEST_P(DetachedStartInAJob, OutlivesTheJobOfItsStarter) {
  UniqueHandle job = kill_on_close_job(true);
  const ChildResult starter = start_in(job);
  ASSERT_TRUE(starter.exited);
  ASSERT_EQ(starter.exit_code, 0u) << starter.output;
  ASSERT_TRUE(started_process_began());

  // Either ends every process that is still in the job.
  if (GetParam() == JobEnd::terminated) {
    ASSERT_TRUE(TerminateJobObject(job.get(), 1));
  }
  job.reset();
  EXPECT_TRUE(report_after_go()) << "the started process ended with its starter's job";
}

INSTANTIATE_TEST_SUITE_P(Ends, DetachedStartInAJob, testing::Values(JobEnd::closed, JobEnd::terminated),
                         [](const auto& info) { return info.param == JobEnd::closed ? "closed" : "terminated"; });

// A job that forbids breaking away does not make the start fail: the daemon then runs
// inside it.
TEST_F(DetachedStart, StartsInsideAJobThatForbidsBreakingAway) {
  const UniqueHandle job = kill_on_close_job(false);
  const ChildResult starter = start_in(job);
  ASSERT_TRUE(starter.exited);
  EXPECT_EQ(starter.exit_code, 0u) << starter.output;
  EXPECT_TRUE(started_process_began());
}

TEST(DetachedStartFailure, NamesTheProgramAndTheSystemsReason) {
  const TempFolder temp(L"missing");
  const fs::path missing = temp.path() / L"\u7F3A\u5C11\u7684 \u7A0B\u5E8F.exe";
  try {
    platform::spawn_detached(missing, {"--daemon"}, temp.path());
    FAIL() << "a missing program was started";
  } catch (const std::system_error& failure) {
    EXPECT_EQ(failure.code().value(), ERROR_FILE_NOT_FOUND);
    const std::string what = failure.what();
    ASSERT_TRUE(is_utf8(what)) << "not UTF-8: " << what;
    EXPECT_NE(what.find(utf8(missing.native())), std::string::npos) << what;
    EXPECT_NE(what.find(system_message(ERROR_FILE_NOT_FOUND)), std::string::npos) << what;
  }
}

TEST(TerminateSelf, EndsTheProcessWithExitCode15) {
  const ChildResult child = run_child(L"terminate-self", {});
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 15u);
}

}  // namespace
}  // namespace ostrelo::win32_testing
