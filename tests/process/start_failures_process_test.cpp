// What a user meets when a start goes wrong, for both builds (under Wine, the Windows
// executables): a broken config.json that must not be lost, a data folder that cannot be
// written, a port that another program holds, a failure of the system named in words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <fstream>

#include "child_process.hpp"
#include "foreign_listener.hpp"
#include "http/probe.hpp"
#include "service_processes.hpp"
#include "service_target.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// Nothing of a failure's trace: no "launcher failed", no trace, no source file.
void expect_no_trace(const std::string& log) {
  EXPECT_THAT(log, Not(HasSubstr("launcher failed")));
  EXPECT_THAT(log, Not(HasSubstr("Traceback")));
  EXPECT_THAT(log, Not(HasSubstr(".hpp")));
}

// A broken config.json means the defaults, port 8790 among them: the test takes that
// port, and is skipped when something holds it already.
TEST(BrokenConfiguration, SurvivesAProviderChangeByteForByteAndTheLogNamesIt) {
  constexpr std::uint16_t kDefaultPort = 8790;
  if (http::tcp_port_accepts("127.0.0.1", kDefaultPort, 1s)) GTEST_SKIP() << "port 8790 is taken";
  TempDataDir data;
  const std::string broken = "{\r\n  \"deepl_api_key\": \"密钥-123\",,\r\n  \"port\": 9000\r\n}\r\n";
  std::filesystem::create_directories(data.data_dir());
  std::ofstream(data.data_dir() / "config.json", std::ios::binary) << broken;
  const Installation installation(data.root());

  ChildProcess console(installation.console(), {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return answers_health(kDefaultPort); }, kProcessDeadline));
  const auto answer = http_request(kDefaultPort, "POST", "/config/translation", R"({"provider":"free"})",
                                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(answer.status, 200u) << answer.body;

  EXPECT_EQ(read_text(data.data_dir() / "config.json.broken"), broken);
  EXPECT_EQ(Json::parse(read_text(data.data_dir() / "config.json"))["translation_provider"], "free");
  // The log's lines reach the file a few milliseconds after they are logged.
  const std::string kept = "无法读取的配置文件已原样保存为 " + service_path_text(data.data_dir() / "config.json.broken");
  const auto log_file = data.data_dir() / "logs" / "service.log";
  EXPECT_TRUE(eventually([&] { return read_text(log_file).find(kept) != std::string::npos; })) << read_text(log_file);
  EXPECT_THAT(read_text(log_file),
              HasSubstr("加载配置文件失败，使用默认配置: " + service_path_text(data.data_dir() / "config.json") + ": "));
  http_request(kDefaultPort, "POST", "/api/v1/shutdown");
  EXPECT_TRUE(console.finish(kProcessDeadline).exited);
}

// Sets or clears the immutable attribute of a folder (as root: no permission keeps
// root from writing). Whether the file system has the attribute at all is for the
// caller to check.
bool set_immutable(const std::filesystem::path& folder, bool immutable) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    made_ = set_immutable(folder_, true);
  }
  ~ImmutableFolder() {
    if (made_) set_immutable(folder_, false);
  }
  bool made() const { return made_; }

 private:
  std::filesystem::path folder_;
  bool made_ = false;
};

TEST(UnwritableDataFolder, LeavesALogUnderTheTemporaryFolderThatSaysWhy) {
  TempDataDir data;
  const std::uint16_t port = free_port();
  data.write_config(Json{{"port", port}});
  const DaemonReaper reaper(data.root());
  // Wine takes TEMP from the prefix's registry, which scripts/test-wine.sh points at the
  // test program's own temporary folder; the Linux build gets a folder of the test's own.
  const auto temporary =
      service_target().windows() ? std::filesystem::temp_directory_path() : data.root() / "临时 目录";
  std::filesystem::create_directories(temporary);
  std::filesystem::remove_all(temporary / "Ostrelo");
  const ScopedEnvironmentVariable temp("TMPDIR", temporary.string());
  const Installation installation(data.root());
  const ImmutableFolder immutable(data.data_dir());
  if (!immutable.made()) GTEST_SKIP() << "the file system has no immutable folders, or the test is not root";

  const ChildResult launcher = run_child(installation.service(), {}, std::string());
  EXPECT_TRUE(launcher.exited);
  EXPECT_EQ(launcher.exit_code, 0);
  const auto log_file = temporary / "Ostrelo" / "logs" / "service.log";
  ASSERT_TRUE(std::filesystem::exists(log_file)) << launcher.err;
  const std::string log = read_text(log_file);
  EXPECT_THAT(log, HasSubstr("数据文件夹 " + service_path_text(data.data_dir()) + " 无法写入日志（"));
  EXPECT_THAT(log, HasSubstr("），日志改写到 " + service_path_text(log_file)));
  // What then ends the start is there too: the data folder's own folders cannot be made.
  EXPECT_THAT(log, HasSubstr("launcher failed"));
  EXPECT_TRUE(service_daemons(data.root()).empty());
}

TEST(HeldPort, TheDaemonLogsThePlainLineWithoutATrace) {
  TempDataDir data;
  const ForeignListener foreign(ForeignListener::Behaviour::silent);
  data.write_config(Json{{"port", foreign.port()}});
  const DaemonReaper reaper(data.root());
  const Installation installation(data.root());

  const ChildResult daemon = run_child(installation.service(), {"--daemon"}, std::string());
  EXPECT_TRUE(daemon.exited);
  EXPECT_EQ(daemon.exit_code, 0);
  const std::string log = read_text(data.data_dir() / "logs" / "service.log");
  EXPECT_THAT(log, HasSubstr("| ERROR    | launcher - 启动失败：端口 " + std::to_string(foreign.port()) +
                             " 已被其他程序占用。请关闭占用该端口的程序后重试。"));
  expect_no_trace(log);
}

// (A port held by another service of ours: ConsoleEntry.ATakenPortEndsTheRunWithAnError.)
TEST(HeldPort, TheConsoleSaysAnotherProgramHoldsItAndEndsWithAFailure) {
  TempDataDir data;
  const ForeignListener foreign(ForeignListener::Behaviour::close_at_once);
  data.write_config(Json{{"port", foreign.port()}});
  const Installation installation(data.root());

  const ChildResult console = run_child(installation.console(), {}, std::nullopt, kProcessDeadline);
  EXPECT_TRUE(console.exited) << "a console that is not its own does not wait for Enter";
  EXPECT_EQ(console.exit_code, 1);
  EXPECT_THAT(console.err, HasSubstr("| ERROR    | main - 启动失败：端口 " + std::to_string(foreign.port()) +
                                     " 已被其他程序占用。请关闭占用该端口的程序后重试。"));
  expect_no_trace(console.err);
}

// An address of no interface here: the listening socket cannot be bound, and no packet
// leaves the machine (the daemon makes no probe).
TEST(SystemFailure, IsNamedInWordsWithoutAPlaceOfTheBuildMachine) {
  TempDataDir data;
  data.write_config(Json{{"port", free_port()}, {"host", "192.0.2.1"}});
  const DaemonReaper reaper(data.root());
  const Installation installation(data.root());

  const ChildResult daemon = run_child(installation.service(), {"--daemon"}, std::string());
  EXPECT_TRUE(daemon.exited);
  const std::string log = read_text(data.data_dir() / "logs" / "service.log");
  EXPECT_THAT(log, HasSubstr("launcher failed"));
  EXPECT_THAT(log, HasSubstr("system_error>: bind: "));
  EXPECT_THAT(log, Not(HasSubstr("Unknown error")));
  EXPECT_THAT(log, Not(HasSubstr("Windows error")));
  EXPECT_THAT(log, Not(HasSubstr(".hpp")));
  EXPECT_THAT(log, Not(HasSubstr("/usr/")));
}

}  // namespace
}  // namespace ostrelo
