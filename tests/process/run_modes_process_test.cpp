/*
 * Runs the service executable as a child process and checks how its arguments, its standard input
 * and the program on the configured port decide what it does: launch a daemon, be the daemon, or
 * answer a browser as native host. The RunModes fixture writes a config.json before a test body
 * starts. The tests then run the executable and compare its exit code and output, the service log
 * and the list of daemons. A process may be started well before it answers HTTP, so the tests poll
 * the port before they examine a daemon.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "child_process.hpp"
#include "foreign_listener.hpp"
#include "service_processes.hpp"
#include "service_target.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using testing::HasSubstr;
using testing::Not;

// Bounds the waits for a start, an answer and a stop alike, so that a hung process fails the test
// instead of blocking it.
constexpr auto kStartLimit = kProcessDeadline;

// Writes the length as four bytes, lowest first, whatever the byte order of the machine: 15
// becomes 0F 00 00 00, and 0x0A0D becomes 0D 0A 00 00.
std::string frame_header(std::uint32_t length) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

// The length counts the JSON text alone, without the four header bytes: {"type":"ping"} has 15
// characters. A change to the text needs a change to the number.
const std::string kRequest = frame_header(15) + R"({"type":"ping"})";
// The answers are compared byte for byte, the space after the colon included. 0x1D is 29, the
// length of the JSON text. The explicit 4 is needed because a string built from the literal alone
// would stop at the first zero byte and lose three bytes of the header.
const std::string kAlreadyRunning =
    std::string("\x1D\0\0\0", 4) + R"({"status": "already_running"})";
// 0x15 is 21, the length of {"status": "started"}.
const std::string kStarted = std::string("\x15\0\0\0", 4) + R"({"status": "started"})";

// Each test has its own data directory with a config.json on a free port, and its own
// installation of the executables; every daemon that runs for that directory is ended
// when the test ends, whatever its outcome.
class RunModes : public testing::Test {
 protected:
  // Runs after the members are built, so port already has its value. A test that needs another
  // configuration writes it before it starts a process.
  void SetUp() override { data.write_config(Json{{"port", port}}); }

  std::string service_log() const { return read_text(data.data_dir() / "logs" / "service.log"); }
  std::vector<RunningProcess> daemons() const { return service_daemons(data.root()); }

  // Declared first because reaper and service_exe are built from its root. Destruction runs in
  // reverse, so reaper goes while this object still exists.
  TempDataDir data;
  std::uint16_t port = free_port();
  DaemonReaper reaper{data.root()};
  // The Installation is a temporary that is gone after this line. The path is kept, so the
  // installed files have to outlast the object.
  const std::string service_exe = Installation(data.root()).service();
};

// Standard error need not be empty; it is shown when the exit code is wrong. The end of the output
// tells whether a daemon is detached: had it inherited the launcher's output pipe, the pipe would
// stay open after the launcher has gone.
void expect_quiet_normal_end(const ChildResult& result) {
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  if (output_end_shows_the_daemon_detached()) {
    EXPECT_TRUE(result.output_ended);
  }
}

TEST_F(RunModes, LauncherStartsTheDaemonDetachedWhenThePortIsFree) {
  const InheritablePipe stray;  // the launcher inherits it; the daemon must not
  const ChildResult launcher = run_child(service_exe, {}, std::string());
  expect_quiet_normal_end(launcher);
  // Read without waiting: the launcher is expected to log its success before it ends.
  EXPECT_THAT(service_log(), HasSubstr("Ostrelo 服务已在后台启动（监听 http://127.0.0.1:" +
                                       std::to_string(port) + "，日志: " +
                                       logs_label_of_target() + "）"));

  // The launcher may end before the daemon listens, hence the wait.
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kStartLimit));
  const auto running = daemons();
  ASSERT_EQ(running.size(), 1u);
  const pid_t daemon = running[0].pid;
  const auto executable = std::filesystem::canonical(service_exe);
  ASSERT_EQ(running[0].argv.size(), 2u);
  EXPECT_EQ(running[0].argv[1], "--daemon");
  if (service_target().windows()) {
    // The daemon's console, process group, standard handles and inherited handles are
    // checked by the Win32 tests (DetachedStart); Wine's descriptors are its own.
    EXPECT_EQ(running[0].argv[0], service_path_text(executable));
  } else {
    // Both sides are made canonical, since a path spelt through a symbolic link would otherwise
    // differ from the same file's real path.
    EXPECT_EQ(std::filesystem::canonical(running[0].argv[0]), executable);
    // A child inherits the current folder of its parent unless it changes it, so this shows that
    // the daemon was moved to the executable's folder.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/cwd"),
              executable.parent_path());
    EXPECT_EQ(::getsid(daemon), daemon) << "the daemon leads a session of its own";
    const auto descriptors = descriptor_targets(daemon);
    // The presence of the descriptor is asserted first because at throws for a missing key.
    // Leading to /dev/null, the three stay open yet hold on to no pipe or terminal of the
    // launcher.
    for (int standard : {0, 1, 2}) {
      ASSERT_TRUE(descriptors.contains(standard));
      EXPECT_EQ(descriptors.at(standard), "/dev/null");
    }
    // Compares what a descriptor leads to rather than its number, since an inherited pipe may have
    // any number.
    for (const auto& [fd, target] : descriptors) EXPECT_NE(target, stray.identity()) << fd;
  }

  // The answer is sent before the process ends, so the empty list has to be waited for.
  const HttpAnswer stop = http_request(port, "POST", "/api/v1/shutdown");
  EXPECT_EQ(stop.body, R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return daemons().empty(); }, kStartLimit));
  EXPECT_THAT(service_log(), HasSubstr("收到停止请求，服务退出"));
}

// The parameter is the host in config.json: the launcher has to recognise the running service
// whether that is a loopback address, the wildcard address or a name.
class LauncherWithRunningService : public RunModes,
                                   public testing::WithParamInterface<const char*> {};

TEST_P(LauncherWithRunningService, LeavesItAloneOnTheConfiguredPort) {
  data.write_config(Json{{"host", GetParam()}, {"port", port}});
  // Started directly rather than by a launcher, so the test knows its pid and can show below that
  // the one daemon left is this one and not a replacement.
  ChildProcess service(service_exe, {"--daemon"}, std::string());
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kStartLimit));

  expect_quiet_normal_end(run_child(service_exe, {}, std::string()));
  const std::string log = service_log();
  EXPECT_THAT(log, HasSubstr("端口 " + std::to_string(port) +
                             " 已有 Ostrelo 服务在运行，无需重复启动"));
  EXPECT_THAT(log, Not(HasSubstr("启动失败")));
  EXPECT_THAT(log, Not(HasSubstr("已在后台启动")));
  const auto running = daemons();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].pid, service.pid());
}

// GoogleTest wants letters, digits and underscores in the name of a case, so the dotted addresses
// get words and localhost passes through. A new host with a dot needs a line here.
std::string host_case_name(const testing::TestParamInfo<const char*>& info) {
  const std::string host = info.param;
  if (host == "127.0.0.1") return "loopback";
  if (host == "0.0.0.0") return "wildcard";
  return host;
}

INSTANTIATE_TEST_SUITE_P(Hosts, LauncherWithRunningService,
                         testing::Values("127.0.0.1", "0.0.0.0", "localhost"), host_case_name);

struct ForeignCase {
  const char* name;
  ForeignListener::Behaviour behaviour;
  std::string reply;
};

// GoogleTest finds this function by argument-dependent lookup, so it belongs in the namespace of
// the struct. Without it a case would be printed as raw bytes.
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class LauncherWithForeignProgram : public RunModes,
                                   public testing::WithParamInterface<ForeignCase> {};

// The listener takes the configured port before the launcher runs and holds it until the test
// ends. A port in use still counts as a normal end, with exit code 0 and no output; the reason
// goes to the log.
TEST_P(LauncherWithForeignProgram, ReportsThePortTakenAndStartsNothing) {
  const ForeignListener foreign(GetParam().behaviour, GetParam().reply, port);

  expect_quiet_normal_end(run_child(service_exe, {}, std::string()));
  const std::string log = service_log();
  EXPECT_THAT(log, HasSubstr("启动失败：端口 " + std::to_string(port) +
                             " 已被其他程序占用。请关闭占用该端口的程序后重试。"));
  EXPECT_THAT(log, Not(HasSubstr("已在后台启动")));
  EXPECT_TRUE(daemons().empty());
}

// An open port is not enough to pass for the service: silence, a closed connection and an HTTP
// answer of 404 are reported alike. The silent program also shows that the launcher gives up
// waiting by itself.
INSTANTIATE_TEST_SUITE_P(
    Table, LauncherWithForeignProgram,
    testing::Values(
        ForeignCase{"never_answers", ForeignListener::Behaviour::silent, ""},
        ForeignCase{"closes_at_once", ForeignListener::Behaviour::close_at_once, ""},
        ForeignCase{"answers_another_status", ForeignListener::Behaviour::reply,
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunModes, NativeHostAnswersAlreadyRunningWhileTheServiceRuns) {
  ChildProcess service(service_exe, {"--daemon"}, std::string());
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kStartLimit));

  const ChildResult host = run_child(service_exe, {"--native-host"}, kRequest);
  EXPECT_TRUE(host.exited);
  EXPECT_EQ(host.exit_code, 0) << host.err;
  EXPECT_EQ(host.out, kAlreadyRunning);
  // Checked on both kinds of target, unlike in the tests that start a daemon: here the host should
  // start none that could hold its output open.
  EXPECT_TRUE(host.output_ended);
  const auto running = daemons();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].pid, service.pid());
}

struct NativeHostCase {
  const char* name;
  std::vector<std::string> arguments;
  std::optional<std::string> input;  // nothing: no standard input at all
};

void PrintTo(const NativeHostCase& c, std::ostream* os) { *os << c.name; }

class NativeHostWithoutService : public RunModes,
                                 public testing::WithParamInterface<NativeHostCase> {};

// The expected answer is the same for each row, so an empty, cut or missing message does not keep
// the daemon from starting. The output is compared whole, which also rules out a second frame or
// stray text.
TEST_P(NativeHostWithoutService, StartsTheDaemonAndAnswersStarted) {
  const ChildResult host = run_child(service_exe, GetParam().arguments, GetParam().input);
  EXPECT_TRUE(host.exited);
  EXPECT_EQ(host.exit_code, 0) << host.err;
  EXPECT_EQ(host.out, kStarted);
  EXPECT_EQ(host.err, "") << "a browser shows the native host's standard error in its console";
  if (output_end_shows_the_daemon_detached()) {
    EXPECT_TRUE(host.output_ended) << "the daemon holds the native host's output open";
  }

  EXPECT_TRUE(eventually([&] { return answers_health(port); }, kStartLimit));
  EXPECT_EQ(daemons().size(), 1u);
}

// length_cut_short delivers two of the four length bytes, with an explicit size because the second
// is zero. message_cut_short announces 100 bytes and delivers 4. In the last two rows
// --native-host wins over --daemon in either order; a process that became the daemon would neither
// answer nor end.
INSTANTIATE_TEST_SUITE_P(
    Table, NativeHostWithoutService,
    testing::Values(
        NativeHostCase{"one_message", {"--native-host"}, kRequest},
        NativeHostCase{"message_of_length_zero", {"--native-host"}, frame_header(0)},
        NativeHostCase{"closed_input", {"--native-host"}, std::string()},
        NativeHostCase{"no_input_at_all", {"--native-host"}, std::nullopt},
        NativeHostCase{"length_cut_short", {"--native-host"}, std::string("\x0F\x00", 2)},
        NativeHostCase{"message_cut_short", {"--native-host"}, frame_header(100) + "{\"a\""},
        NativeHostCase{"both_flags", {"--daemon", "--native-host"}, kRequest},
        NativeHostCase{"both_flags_among_browser_arguments",
                       {"chrome-extension://abcdefghijklmnop/", "--native-host", "--daemon"},
                       kRequest}),
    [](const auto& info) { return std::string(info.param.name); });

// A browser sends its message and keeps its end of the pipe open. The host reads the
// frame as bytes (on Windows its standard input is never in text mode): a length or a
// payload that holds a line feed or a carriage return is read whole and no further, so
// the host answers at once. Had CR LF been read as LF, it would wait for bytes that never
// come.
struct FrameCase {
  const char* name;
  std::string frame;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// A JSON text of `length` bytes whose white space is CR LF.
std::string payload_with_line_breaks(std::size_t length) {
  std::string payload = "{\r\n\"type\": \"ping\",\r\n\"text\": \"";
  const std::string end = "\"\r\n}";
  // For 40 bytes, the opening takes 29 and the ending 4, so 7 letters fill the gap. The length
  // must be at least 33, because the unsigned subtraction would wrap around below that.
  payload.append(length - payload.size() - end.size(), 'a');
  return payload + end;
}

class NativeHostFrames : public RunModes, public testing::WithParamInterface<FrameCase> {};

// With the pipe kept open, no end of input releases a host that asks for more than the frame. It
// would wait until the limit, and exited would be false.
TEST_P(NativeHostFrames, AreReadAsBytesWhileTheBrowserKeepsItsEndOpen) {
  const ChildResult host =
      run_child(service_exe, {"--native-host"}, GetParam().frame, kStartLimit, InputEnd::kept_open);
  EXPECT_TRUE(host.exited) << "the host waited for more than the frame";
  EXPECT_EQ(host.exit_code, 0) << host.err;
  EXPECT_EQ(host.out, kStarted);
  EXPECT_TRUE(eventually([&] { return answers_health(port); }, kStartLimit));
}

// 10 is the byte 0A, 13 is 0D, and 0x0A0D is written as 0D 0A, a CR LF inside the length itself,
// followed by 2573 bytes. The last row has its line breaks in the payload alone.
INSTANTIATE_TEST_SUITE_P(
    Table, NativeHostFrames,
    testing::Values(FrameCase{"length_of_a_line_feed", frame_header(10) + R"({"a":"bc"})"},
                    FrameCase{"length_of_a_carriage_return", frame_header(13) + R"({"text":"xy"})"},
                    FrameCase{"length_of_cr_lf", frame_header(0x0A0D) + payload_with_line_breaks(0x0A0D)},
                    FrameCase{"payload_with_line_breaks", frame_header(40) + payload_with_line_breaks(40)}),
    [](const auto& info) { return std::string(info.param.name); });

// A start by a browser, with the browser's own arguments: "{manifest}" stands for the
// path of the host manifest beside the executable.
struct BrowserCase {
  const char* name;
  std::vector<std::string> arguments;
  bool native_host;  // answers the browser; otherwise it stays a launcher
};

void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }

class BrowserStart : public RunModes, public testing::WithParamInterface<BrowserCase> {
 protected:
  // The placeholder is filled in here because the table knows nothing of the installation, whose
  // path differs from test to test. The change is made on a copy of the parameter.
  std::vector<std::string> arguments() const {
    std::vector<std::string> result = GetParam().arguments;
    for (auto& argument : result) {
      if (argument == "{manifest}") {
        argument = service_path_text(std::filesystem::path(service_exe).parent_path() /
                                     "com.ostrelo.service.json");
      }
    }
    return result;
  }
};

TEST_P(BrowserStart, AnswersTheBrowserInOneFrameOrStaysALauncher) {
  const ChildResult first = run_child(service_exe, arguments(), kRequest, kStartLimit);
  EXPECT_TRUE(first.exited);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  if (output_end_shows_the_daemon_detached()) {
    EXPECT_TRUE(first.output_ended);
  }
  // The second start below must meet a service that already answers, or already_running could not
  // be expected of it.
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kStartLimit));
  EXPECT_EQ(daemons().size(), 1u);
  if (!GetParam().native_host) {
    EXPECT_EQ(first.out, "");
    EXPECT_THAT(service_log(), HasSubstr("Ostrelo 服务已在后台启动"));
    return;
  }
  EXPECT_EQ(first.out, kStarted);
  EXPECT_EQ(first.err, "");
  const ChildResult second = run_child(service_exe, arguments(), kRequest, kStartLimit);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.out, kAlreadyRunning);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(daemons().size(), 1u);
  EXPECT_THAT(service_log(), Not(HasSubstr("已在后台启动")));
}

// No row has --native-host: the mode follows from what the browser passes, an extension's origin
// or the manifest's path with an add-on id. Other arguments leave the process a launcher.
INSTANTIATE_TEST_SUITE_P(
    Table, BrowserStart,
    testing::Values(
        BrowserCase{"chromium", {"chrome-extension://abc/"}, true},
        BrowserCase{"chromium_on_windows", {"chrome-extension://abc/", "--parent-window=0"}, true},
        BrowserCase{"firefox", {"{manifest}", "ostrelo@example.org"}, true},
        BrowserCase{"unrelated_argument", {"--minimized"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::vector<std::string> arguments;
  // Json rather than a number, so that a row can hold text or an impossible port; a std::uint16_t
  // would turn 70000 into 4464.
  Json port;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailingStart : public RunModes, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailingStart, IsLoggedAndTheProcessStillEndsNormally) {
  data.write_config(Json{{"port", GetParam().port}});

  // In native-host mode no answer is written when the mode fails.
  expect_quiet_normal_end(run_child(service_exe, GetParam().arguments, kRequest));
  const std::string log = service_log();
  // The same words are expected in the three modes, --daemon included.
  EXPECT_THAT(log, HasSubstr("launcher failed"));
  EXPECT_THAT(log, HasSubstr("the configured port is not a port number"));
  EXPECT_TRUE(daemons().empty());
}

// 70000 is above 65535, the highest port. The text 8790 would be valid as a number, so its row
// shows that text is not converted.
INSTANTIATE_TEST_SUITE_P(
    Table, FailingStart,
    testing::Values(FailureCase{"launcher_port_out_of_range", {}, 70000},
                    FailureCase{"launcher_port_as_text", {}, "8790"},
                    FailureCase{"native_host_port_out_of_range", {"--native-host"}, 70000},
                    FailureCase{"daemon_port_out_of_range", {"--daemon"}, 70000}),
    [](const auto& info) { return std::string(info.param.name); });

enum class StopBy { terminate_signal, interrupt_signal, shutdown_endpoint };

struct StopCase {
  const char* name;
  StopBy how;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class DaemonStop : public RunModes, public testing::WithParamInterface<StopCase> {};

TEST_P(DaemonStop, EndsInOrder) {
  if (service_target().windows() && GetParam().how != StopBy::shutdown_endpoint) {
    GTEST_SKIP() << "Windows has no termination or interrupt signal to send to a process";
  }
  // A direct child, so that finish can report its exit code and output.
  ChildProcess service(service_exe, {"--daemon"}, std::string());
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kStartLimit));

  switch (GetParam().how) {
    case StopBy::terminate_signal: service.send_signal(SIGTERM); break;
    case StopBy::interrupt_signal: service.send_signal(SIGINT); break;
    case StopBy::shutdown_endpoint:
      EXPECT_EQ(http_request(port, "POST", "/api/v1/shutdown").body, R"({"ok":true})");
      break;
  }
  const ChildResult result = service.finish(kStartLimit);
  EXPECT_TRUE(result.exited);
  // Exit code 0 shows that the signal was handled, as the default action of SIGTERM or SIGINT
  // would kill the process.
  EXPECT_EQ(result.exit_code, GetParam().how == StopBy::shutdown_endpoint ? exit_code_after_shutdown() : 0)
      << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.output_ended);
  // On Windows the shutdown ends the process at once, without the server's last line.
  if (!service_target().windows()) {
    EXPECT_THAT(service_log(), HasSubstr("HTTP 服务停止"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonStop,
    testing::Values(StopCase{"sigterm", StopBy::terminate_signal},
                    StopCase{"sigint", StopBy::interrupt_signal},
                    StopCase{"shutdown_endpoint", StopBy::shutdown_endpoint}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
