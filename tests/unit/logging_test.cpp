/*
 * Checks how logging is set up from the configuration, where the log goes when the data folder
 * cannot take it, how failures are described, and how the rotating file sink and the background
 * sink cope with trouble. Sinks belong to the process, so the Logging fixture puts a plain one
 * back after each of its tests. Lines can wait in a queue, so tests flush before they read the log
 * file. Standard error is caught by pointing its file descriptor at a file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <boost/system/system_error.hpp>

#include "app/logging.hpp"
#include "core/log.hpp"
#include "core/log_sinks.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

// The search goes on one character after each hit, so overlapping matches count too: aa is found
// twice in aaa.
int count_of(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

// Sends standard error into a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& path) {
    // Text still buffered belongs to the old target, so it is written out before the descriptor
    // changes.
    std::fflush(stderr);
    // The duplicate keeps the original target open after dup2 replaces it, so the destructor can
    // put it back.
    saved_ = dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Flushes while the descriptor still points at the file, so the last text lands there. Tests
  // keep this object in an inner block and read the file after the block has ended.
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class Logging : public ::testing::Test {
 protected:
  // This body runs before data is destroyed, so the sinks are replaced while the log's folder is
  // still there.
  ~Logging() override {
    // Leave the process with a plain standard-error sink for the tests that follow.
    log::replace_sinks({std::make_shared<log::StderrSink>(false)}, spdlog::level::debug);
  }
  std::filesystem::path log_file() const { return data.data_dir() / "logs" / "service.log"; }

  TempDataDir data;
};

TEST_F(Logging, SecondSetUpLeavesOnePairOfSinks) {
  Config config;
  const auto captured = data.root() / "stderr.txt";
  {
    StderrToFile redirect(captured);
    app::setup_logging(config);
    // The second call has to replace the sinks and not add to them, or the line below would appear
    // twice in each place.
    app::setup_logging(config);
    log::get("tts")->info("一行 once");
    log::get("tts")->debug("hidden at info level");
    log::flush();
  }
  EXPECT_EQ(count_of(read_text(log_file()), "一行 once"), 1);
  const std::string err = read_text(captured);
  EXPECT_EQ(count_of(err, "一行 once"), 1);
  EXPECT_EQ(count_of(err, "hidden"), 0);
  EXPECT_EQ(count_of(read_text(log_file()), "hidden"), 0);
  // No colour codes when standard error is not a terminal.
  const std::string tail = " | INFO     | tts - 一行 once\n";
  const auto at = err.find(tail);
  // The time before the tail takes 19 characters, and with less text in front at - 19 would wrap
  // round. In YYYY-MM-DD HH:mm:ss the dashes are at 4 and 7, the space at 10 and the colons at 13
  // and 16.
  ASSERT_GE(at, 19u) << err;
  const std::string time = err.substr(at - 19, 19);  // YYYY-MM-DD HH:mm:ss
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(time[i], '-') << time;
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(time[i], ':') << time;
  EXPECT_EQ(time[10], ' ') << time;
}

TEST_F(Logging, LevelComesFromTheConfiguration) {
  // Written before Config is constructed, so that the level is there to be read.
  data.write_config(Json{{"log_level", "debug"}});
  Config config;
  app::setup_logging(config);
  log::get("m")->debug("debug line");
  log::get("m")->warn("warning line");
  log::flush();
  const std::string text = read_text(log_file());
  // Level names are padded to eight characters to keep the columns in line, and warn appears as
  // WARNING.
  EXPECT_NE(text.find("| DEBUG    | m - debug line"), std::string::npos) << text;
  EXPECT_NE(text.find("| WARNING  | m - warning line"), std::string::npos) << text;
}

TEST_F(Logging, UnknownLevelMakesTheSetUpFail) {
  data.write_config(Json{{"log_level", "verbose"}});
  Config config;
  // A misspelt level stops the set-up instead of falling back to a default unnoticed.
  EXPECT_THROW(app::setup_logging(config), std::invalid_argument);
}

TEST_F(Logging, LinesFromManyThreadsStayWhole) {
  Config config;
  app::setup_logging(config);
  std::vector<std::thread> threads;
  const std::string payload(200, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log::get("worker")->info("{} {}", t, payload);
    });
  }
  for (auto& thread : threads) thread.join();
  log::flush();
  std::ifstream in(log_file());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    // Passes over lines that other loggers may have written to the same file.
    if (line.find("worker") == std::string::npos) continue;
    ++lines;
    // A line cut into by another thread would not end in the payload, and a lost line would bring
    // the count below 8 * 200 = 1600.
    EXPECT_TRUE(line.ends_with(payload)) << line;
  }
  EXPECT_EQ(lines, 8 * 200);
}

TEST_F(Logging, FailureTraceNamesTheNestedFailures) {
  LogCapture capture;
  try {
    try {
      throw std::out_of_range("inner cause");
    } catch (...) {
      // Inside a handler this stores the exception being handled within the new one. The trace has
      // to unwrap it to reach the inner cause.
      std::throw_with_nested(std::runtime_error("outer failure"));
    }
  } catch (...) {
    // Takes no exception as an argument, so it has to be called while one is being handled.
    log::error_with_trace(log::get("main"), "launcher failed");
  }
  const auto errors = capture.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("launcher failed\n")) << errors[0];
  EXPECT_NE(errors[0].find("outer failure"), std::string::npos);
  EXPECT_NE(errors[0].find("std::out_of_range: inner cause"), std::string::npos) << errors[0];
}

TEST_F(Logging, TheConfigurationsLoadWarningIsRepeatedInTheFileOnce) {
  std::filesystem::create_directories(data.data_dir());
  // The comma before the brace makes this invalid JSON, so loading fails.
  std::ofstream(data.data_dir() / "config.json") << "{\"port\": 9000,}";
  Config config;
  // The warning concerns loading, but the file sink comes with the set-up, which has to write the
  // warning into the log afterwards. The second set-up must not write it again.
  app::setup_logging(config);
  app::setup_logging(config);
  log::flush();
  const std::string text = read_text(log_file());
  const std::string warning = "| WARNING  | config - 加载配置文件失败，使用默认配置: " +
                              (data.data_dir() / "config.json").string() + ": ";
  EXPECT_EQ(count_of(text, warning), 1) << text;
}

// The log's folder in the data directory cannot be made: a file stands in its place.
class LogFallback : public Logging {
 protected:
  // The base class is complete by now, so data can be used. A plain file with the folder's name
  // makes creating the folder fail.
  LogFallback() {
    std::filesystem::create_directories(data.data_dir());
    std::ofstream(data.data_dir() / "logs") << "not a folder";
  }
  std::filesystem::path temporary() const { return data.root() / "临时"; }
  // As a member this keeps TMPDIR set for the whole test. Its initialiser calls temporary(), which
  // needs data from the base class.
  ScopedEnvironmentVariable tmpdir{"TMPDIR", temporary().string()};
};

TEST_F(LogFallback, GoesToTheTemporaryFolderAndSaysWhereTheDataIsAndWhy) {
  Config config;
  app::setup_logging(config);
  log::get("tts")->info("一行 after the fallback");
  log::flush();
  const std::string text = read_text(temporary() / "Ostrelo" / "logs" / "service.log");
  const std::string note = "| ERROR    | main - 数据文件夹 " + data.data_dir().string() + " 无法写入日志（";
  const auto at = text.find(note);
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out the note's own line, so the reason and the new place cannot be matched in a later
  // line.
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find((data.data_dir() / "logs").string()), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("），日志改写到 " + (temporary() / "Ostrelo" / "logs" / "service.log").string()))
      << line;
  EXPECT_NE(text.find("一行 after the fallback"), std::string::npos);
}

TEST_F(LogFallback, FailsWithTheDataDirectorysReasonWhenNeitherFolderTakesTheLog) {
  // With a plain file here too, the second choice of folder fails like the first.
  std::ofstream(temporary()) << "not a folder either";
  Config config;
  try {
    app::setup_logging(config);
    FAIL() << "the set-up succeeded";
  } catch (const std::filesystem::filesystem_error& failure) {
    // The path tells the two failures apart: the one reported belongs to the data directory,
    // although the temporary folder was refused as well.
    EXPECT_EQ(failure.path1(), data.data_dir() / "logs") << failure.what();
  }
}

struct FallbackDirCase {
  const char* name;
  platform::Os os;
  std::map<std::string, std::string> env;
  std::filesystem::path expected;
};

void PrintTo(const FallbackDirCase& c, std::ostream* os) { *os << c.name; }

class FallbackLogsDir : public ::testing::TestWithParam<FallbackDirCase> {};

TEST_P(FallbackLogsDir, FollowsThePlatformsTemporaryFolder) {
  const auto& c = GetParam();
  // Looks variables up in the row's map, so a case does not depend on the environment the tests
  // run in.
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (auto found = c.env.find(std::string(name)); found != c.env.end()) return found->second;
    return std::nullopt;
  };
  EXPECT_EQ(app::fallback_logs_dir(c.os, env, "/home/u"), c.expected);
}

// On Windows TEMP comes before TMP, an empty value counts as not set, and with neither the folder
// is derived from the home folder. Elsewhere TMPDIR decides, TEMP is ignored, and /tmp is the
// fallback.
INSTANTIATE_TEST_SUITE_P(
    Table, FallbackLogsDir,
    ::testing::Values(
        FallbackDirCase{"windows_temp", platform::Os::windows, {{"TEMP", "/t"}, {"TMP", "/x"}}, "/t/Ostrelo/logs"},
        FallbackDirCase{"windows_tmp", platform::Os::windows, {{"TEMP", ""}, {"TMP", "/x"}}, "/x/Ostrelo/logs"},
        FallbackDirCase{"windows_neither", platform::Os::windows, {}, "/home/u/AppData/Local/Temp/Ostrelo/logs"},
        FallbackDirCase{"posix_tmpdir", platform::Os::other, {{"TMPDIR", "/var/t"}, {"TEMP", "/t"}}, "/var/t/Ostrelo/logs"},
        FallbackDirCase{"posix_empty_tmpdir", platform::Os::macos, {{"TMPDIR", ""}}, "/tmp/Ostrelo/logs"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure of the system is named in words, with its code, and without the place in
// a library's sources that raised it (a folder of the machine that built the service).
TEST_F(Logging, SystemFailuresAreDescribedInWordsWithoutTheSourcePlace) {
  // The error code keeps a pointer to this place, so it must outlive the codes and exceptions made
  // from it. The path is made up, so that it can be searched for in the descriptions.
  static constexpr boost::source_location kPlace("/build/include/boost/asio/detail/socket_ops.hpp", 244, "bind", 5);
  const boost::system::error_code in_use(EADDRINUSE, boost::system::system_category(), &kPlace);
  struct Case {
    std::exception_ptr failure;
    std::string expected;
  };
  // Boost and standard failures have to come out in the same form, with or without a text in
  // front. The numbers come from the errno macros because they differ between systems.
  const Case cases[] = {
      {std::make_exception_ptr(boost::system::system_error(in_use, "bind")),
       "boost::system::system_error: bind: Address already in use [system:" + std::to_string(EADDRINUSE) + "]"},
      {std::make_exception_ptr(boost::system::system_error(in_use)),
       "boost::system::system_error: Address already in use [system:" + std::to_string(EADDRINUSE) + "]"},
      {std::make_exception_ptr(std::system_error(EACCES, std::system_category(), "open")),
       "std::system_error: open: Permission denied [system:" + std::to_string(EACCES) + "]"},
      {std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "open")),
       "std::system_error: open: Permission denied [generic:" + std::to_string(EACCES) + "]"},
  };
  for (const auto& c : cases) {
    const std::string description = log::describe_failure(c.failure);
    // The failure stands at the end of the description, on a line of its own and indented by two
    // spaces.
    EXPECT_TRUE(description.ends_with("\n  " + c.expected)) << description;
    EXPECT_EQ(description.find("/build/"), std::string::npos) << description;
  }
}

TEST_F(Logging, FileRotatesBySizeAndDeletesOldRotations) {
  const auto dir = data.root() / "logs";
  std::filesystem::create_directories(dir);
  const auto stale = dir / "service.2020-01-01_00-00-00_000000.log";
  const auto recent = dir / "service.2020-01-02_00-00-00_000000.log";
  const auto unrelated = dir / "other.log";
  for (const auto& path : {stale, recent, unrelated}) std::ofstream(path) << "old\n";
  const auto now = std::filesystem::file_time_type::clock::now();
  // The limit is 7 days: 8 is past it and 6 is not. The file of 30 days is the oldest, but its
  // name is not that of a rotation.
  std::filesystem::last_write_time(stale, now - std::chrono::hours(24 * 8));
  std::filesystem::last_write_time(unrelated, now - std::chrono::hours(24 * 30));
  std::filesystem::last_write_time(recent, now - std::chrono::hours(24 * 6));

  // The sink clears old rotations as it is constructed, so the checks that follow need no logged
  // line.
  auto sink = std::make_shared<log::RotatingFileSink>(dir / "service.log",
                                                      log::RotationPolicy{1000, std::chrono::hours(24 * 7)});
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(recent));
  EXPECT_TRUE(std::filesystem::exists(unrelated));

  spdlog::logger logger("rot", sink);
  // Each message has 8 + 60 = 68 characters, so 40 of them come to 2720 bytes even before the
  // sink's own prefix. At 1000 bytes a file that takes at least three files, that is two rotations
  // and the current one.
  for (int i = 0; i < 40; ++i) logger.info("line {:02} {}", i, std::string(60, 'y'));
  logger.flush();
  int rotations = 0;
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    // The rotation made by hand above is left out of the count.
    if (name.starts_with("service.") && name != "service.log" &&
        entry.path() != recent) {
      ++rotations;
      EXPECT_LE(entry.file_size(), 1000u) << name;
      total += entry.file_size();
    }
  }
  EXPECT_GE(rotations, 2);
  EXPECT_LE(std::filesystem::file_size(dir / "service.log"), 1000u);
  // Nothing was lost in the rotations.
  EXPECT_NE(read_text(dir / "service.log").find("line 39"), std::string::npos);
}

TEST_F(Logging, AFolderRemovedWhileLoggingLeavesTheProcessLoggingToStandardError) {
  const auto dir = data.root() / "logs";
  std::filesystem::create_directories(dir);
  const auto captured = data.root() / "stderr.txt";
  log::RotationPolicy policy;
  policy.max_bytes = 1000;
  // Without a pause the line after a failed opening may try again at once. With one, the line
  // logged after the folder returns could fall within the pause and miss the file.
  policy.retry_pause = std::chrono::milliseconds(0);
  {
    StderrToFile redirect(captured);
    auto file = std::make_shared<log::RotatingFileSink>(dir / "service.log", policy);
    spdlog::logger logger("gone", {std::make_shared<log::StderrSink>(false), file});
    logger.info("before");
    // The sink still has its file open here, which a POSIX system allows.
    std::filesystem::remove_all(dir);
    // Rotations and reopenings fail now, line after line.
    for (int i = 0; i < 40; ++i) logger.info("while gone {:02} {}", i, std::string(60, 'y'));
    std::filesystem::create_directories(dir);
    logger.info("after");
    logger.flush();
  }
  const std::string console = read_text(captured);
  // Exactly 40 means that the failing file sink neither kept a line from the console nor caused
  // one to be repeated there.
  EXPECT_EQ(count_of(console, "while gone"), 40);
  EXPECT_NE(console.find("after"), std::string::npos);
  // Once the folder is back the file is opened again.
  EXPECT_NE(read_text(dir / "service.log").find("after"), std::string::npos);
}

// Records the payloads it is given. While its gate is closed it holds the first line it
// gets, as a disk that does not answer would.
class GatedSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The gate does not close again, so later lines pass without waiting.
  void open_gate() {
    std::lock_guard lock(gate_mutex_);
    open_ = true;
    gate_.notify_all();
  }
  // Returns once the writing thread is inside sink_it_, which means that its line has left the
  // queue.
  void wait_until_holding_a_line() {
    std::unique_lock lock(gate_mutex_);
    gate_.wait(lock, [&] { return holding_; });
  }
  std::vector<std::string> payloads() {
    // The base class holds mutex_ while it calls sink_it_, so this lock keeps the list from being
    // read while it changes.
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 protected:
  // Runs with mutex_ held, so payloads() would block while the gate is closed. The gate has a
  // mutex of its own, released during the wait, so that open_gate() can get in.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::unique_lock lock(gate_mutex_);
      holding_ = true;
      gate_.notify_all();
      gate_.wait(lock, [&] { return open_; });
    }
    payloads_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool open_ = false;
  bool holding_ = false;
  std::vector<std::string> payloads_;
};

TEST(BackgroundSink, LoggingGoesOnWhileTheSinkIsStuckUntilTheQueueIsFullAndLosesNothing) {
  auto target = std::make_shared<GatedSink>();
  // The queue has room for 3 lines.
  auto writer = std::make_shared<log::BackgroundSink>(target, 3);
  auto logger = std::make_shared<spdlog::logger>("slow", writer);
  logger->info("line 0");
  target->wait_until_holding_a_line();
  // Runs on another thread so that a logger that blocks shows up as a timeout.
  auto three_more = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 3; ++i) logger->info("line {}", i);
  });
  ASSERT_EQ(three_more.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a logger waited for a stuck sink with room left in the queue";
  // The queue is full: the next line waits for room instead of being dropped or growing
  // the queue without bound.
  auto fifth = std::async(std::launch::async, [&] { logger->info("line 4"); });
  EXPECT_EQ(fifth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  target->open_gate();
  fifth.get();
  writer->flush();
  EXPECT_EQ(target->payloads(),
            (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
  // Ending the writer writes what is still waiting.
  logger->info("line 5");
  // The logger shares ownership of the writer, so both have to be given up before the writer's
  // destructor runs.
  logger.reset();
  writer.reset();
  EXPECT_EQ(target->payloads().back(), "line 5");
}

// Records the payloads it is given, without waiting for anything.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    payloads_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> payloads_;
};

TEST(BackgroundSink, AnErrorLineIsWrittenWithTheLinesBeforeItWhenTheCallReturns) {
  auto target = std::make_shared<RecordingSink>();
  // Joins the sinks of the process, where loggers from log::get reach it.
  log::add_sink(target);
  log::get("order")->info("first");
  log::get("order")->warn("second");
  // The error call has to see the two waiting lines written first, and in their order, before it
  // returns.
  log::get("order")->error("third");
  // No flush: an error line must not wait in the queue, where a crash would lose it.
  const auto seen = target->payloads();
  // Later tests in the same process would go on logging into this sink if it stayed.
  log::remove_sink(target);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
}  // namespace ostrelo
