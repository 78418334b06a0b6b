/*
 * Checks how an engine manager judges two local engines from three sources: a health endpoint on a
 * loopback fake, marker files in a temporary data directory, and the status and log lines stored
 * by earlier calls. The fixture writes the test's ports into the config, builds the engine
 * definitions from it and hands them to the manager with a clock that reads a fixture field. A
 * test then changes the fake's answer, the clock or the files between calls and compares what the
 * manager reports, in some cases also counting the requests that reached the fake.
 */
#include "engines/engine_manager.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_http_service.hpp"
#include "test_support.hpp"

namespace ostrelo::engines {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The two engines with their health endpoints on loopback fakes (or, for "fish" by
// default, on a port where nothing listens), and a wall clock the test moves.
class EngineManagerTest : public testing::Test {
 protected:
  TempDataDir data;
  FakeHttpService hy_mt_server;
  std::uint16_t fish_port = free_port();
  Config config;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'700'000'000s);
  // Must stay the last member: its initializer runs make_manager, which uses the directory, fake
  // server, port and config declared above. Being last, it is also destroyed first, while the
  // fixture its clock refers to is still whole.
  std::unique_ptr<EngineManager> manager = make_manager(platform::Os::other);

  // The ports go into the config before engine_defs reads it. The clock lambda reads the field at
  // each call, so moving the time needs no new manager.
  std::unique_ptr<EngineManager> make_manager(platform::Os os) {
    config.set("hy_mt_port", hy_mt_server.port());
    config.set("fish_engine_port", fish_port);
    return std::make_unique<EngineManager>(engine_defs(os, config), data.data_dir() / "engines",
                                           [this] { return now; });
  }
  void healthy(bool yes) {
    hy_mt_server.on("/health", ScriptedAnswer::json(yes ? R"({"status":"ok"})" : R"({"error":"x"})", yes ? 200 : 500));
  }
  bool running_async(std::chrono::seconds grace = kGracePeriod) {
    return run_to_completion(manager->effective_running_async("hy-mt", grace));
  }
  static void touch(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
};

TEST_F(EngineManagerTest, AFreshDataDirectoryGivesTwoIdleEngines) {
  const Json answer = manager->status_all();
  const auto engines_dir = platform::path_to_utf8(data.data_dir() / "engines");
  const Json expected = Json::parse(
      R"({"engines":[{"id":"hy-mt","name":"本地翻译 Hy-MT","port":)" + std::to_string(hy_mt_server.port()) +
      R"(,"installed":false,"running":false,"install_dir":")" + engines_dir +
      R"(/hy-mt","status":"idle","error":"","last_line":""},{"id":"fish","name":"Fish Speech","port":)" +
      std::to_string(fish_port) + R"(,"installed":false,"running":false,"install_dir":")" + engines_dir +
      R"(/fish","status":"idle","error":"","last_line":""}]})");
  EXPECT_EQ(answer, expected);
}

// With no definitions on this platform, "hy-mt" is an unknown id: even a healthy server on its
// port is not asked, hence the request count of zero.
TEST_F(EngineManagerTest, OnMacosThereIsNoEngine) {
  manager = make_manager(platform::Os::macos);
  EXPECT_EQ(manager->status_all(), Json::parse(R"({"engines":[]})"));
  healthy(true);
  EXPECT_FALSE(running_async());
  EXPECT_EQ(hy_mt_server.request_count(), 0u);
}

TEST_F(EngineManagerTest, AHealthyAnswerCountsForTheGracePeriod) {
  healthy(true);
  EXPECT_TRUE(manager->effective_running("hy-mt"));
  healthy(false);
  // 89 s after the good answer is still inside the grace period, while 90 s, reached below, is
  // already outside it. The failed probe made here must not renew the period, or the check at 90 s
  // would still pass as running.
  now += 89s;
  EXPECT_TRUE(manager->effective_running("hy-mt"));  // probes, fails, still within grace
  const auto probes = hy_mt_server.request_count();
  EXPECT_TRUE(running_async());  // within grace: no probe at all
  EXPECT_EQ(hy_mt_server.request_count(), probes);

  now += 1s;
  EXPECT_FALSE(running_async());
  EXPECT_EQ(hy_mt_server.request_count(), probes + 1);

  healthy(true);
  EXPECT_TRUE(running_async());
  // The clock has not moved since the good answer, so only dropping that record can make the next
  // failed probe count at once.
  manager->forget_healthy("hy-mt");  // as a stop does
  healthy(false);
  EXPECT_FALSE(running_async());
}

// No good answer is recorded beforehand, so the grace period cannot hide a refusal. 204 shows that
// another success code is not enough.
TEST_F(EngineManagerTest, OnlyStatus200IsRunning) {
  for (const unsigned status : {404u, 500u, 204u}) {
    hy_mt_server.on("/health", ScriptedAnswer::json("{}", status));
    EXPECT_FALSE(manager->is_running("hy-mt")) << status;
    EXPECT_FALSE(manager->effective_running("hy-mt")) << status;
  }
  EXPECT_FALSE(manager->is_running("fish"));  // nothing listens
  EXPECT_FALSE(manager->is_running("unknown"));
}

TEST_F(EngineManagerTest, ARunningEngineHealsAnUnfinishedStatusButNotIdle) {
  healthy(true);
  manager->set_status("hy-mt", "failed", "启动超时");
  // Asking for the status also writes the correction back, which the two state checks below
  // confirm.
  const Json reported = manager->status("hy-mt");
  EXPECT_EQ(reported["status"], "running");
  EXPECT_EQ(reported["error"], "");
  EXPECT_EQ(manager->state("hy-mt")->status, "running");
  EXPECT_EQ(manager->state("hy-mt")->error, "");

  // Here the report and the stored state part: the caller sees "running", but "idle" stays stored.
  manager->set_status("hy-mt", "idle", "old error");
  EXPECT_EQ(manager->status("hy-mt")["status"], "running");
  EXPECT_EQ(manager->state("hy-mt")->status, "idle");

  // A stored failure of an engine that does not answer is reported as it is.
  manager->set_status("fish", "failed", "安装失败");
  const Json fish = manager->status("fish");
  EXPECT_EQ(fish["status"], "failed");
  EXPECT_EQ(fish["error"], "安装失败");
}

TEST_F(EngineManagerTest, TheInstalledMarkerDecides) {
  const auto managed = data.data_dir() / "engines" / "hy-mt";
  std::filesystem::create_directories(managed);
  touch(managed / "llama-server.exe");  // the Windows program, not this platform's
  EXPECT_FALSE(manager->is_installed("hy-mt"));
  // The managed folder is reported as the install directory even while its marker is missing.
  EXPECT_EQ(manager->status("hy-mt")["install_dir"], platform::path_to_utf8(managed));

  touch(managed / "llama-server");
  EXPECT_TRUE(manager->is_installed("hy-mt"));
  EXPECT_EQ(manager->resolved_dir("hy-mt"), managed);

  touch(data.data_dir() / "engines" / "fish" / "tools" / "api_server.py");
  EXPECT_TRUE(manager->is_installed("fish"));
  EXPECT_FALSE(manager->resolved_dir("unknown"));
}

TEST_F(EngineManagerTest, ACandidateFolderIsTakenWhenItExists) {
  auto defs = engine_defs(platform::Os::windows, config);
  const auto own_copy = data.root() / "own-fish";
  defs[1].candidate_dirs = {"", data.root() / "missing", own_copy};
  // Candidates are looked up when asked for, not at construction: the folder created below is
  // found by this same manager. The empty and the missing entries ahead of it are passed over.
  EngineManager with_candidates(std::move(defs), data.data_dir() / "engines");
  EXPECT_FALSE(with_candidates.is_installed("fish"));
  std::filesystem::create_directories(own_copy);  // no marker needed there
  EXPECT_EQ(with_candidates.engine_dir("fish"), own_copy);
}

TEST_F(EngineManagerTest, TheProgressRingKeepsTheLast300Lines) {
  LogCapture log;
  for (int n = 1; n <= 350; ++n) manager->log_line("fish", "line " + std::to_string(n));
  manager->log_line("unknown", "only logged");

  EXPECT_EQ(manager->progress_lines("fish", 0).size(), 300u);
  // 350 lines into 300 places drop the first 50, so the oldest one kept is 51.
  EXPECT_EQ(manager->progress_lines("fish", 0).front(), "line 51");
  const auto last_50 = manager->progress_lines("fish");
  ASSERT_EQ(last_50.size(), 50u);
  EXPECT_EQ(last_50.front(), "line 301");
  EXPECT_EQ(last_50.back(), "line 350");
  EXPECT_EQ(manager->progress_lines("fish", 1000).size(), 300u);
  EXPECT_EQ(manager->progress_lines("fish", -290), (std::vector<std::string>{"line 341", "line 342", "line 343",
                                                                           "line 344", "line 345", "line 346",
                                                                           "line 347", "line 348", "line 349",
                                                                           "line 350"}));
  EXPECT_TRUE(manager->progress_lines("fish", -1000).empty());
  EXPECT_TRUE(manager->progress_lines("unknown").empty());
  EXPECT_EQ(manager->status("fish")["last_line"], "line 350");
  EXPECT_TRUE(log.contains("INFO", "[engine:fish] line 350"));
  EXPECT_TRUE(log.contains("INFO", "[engine:unknown] only logged"));
}

}  // namespace
}  // namespace ostrelo::engines
