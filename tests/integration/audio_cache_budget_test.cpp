// The audio cache's disk budget through the whole chain: the real server with a budget of
// 1 MB, the real voice client, and the loopback voice service answering each line with
// 100 KiB of audio that echoes its text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/json_text.hpp"
#include "fake_voice_service.hpp"
#include "test_support.hpp"
#include "tts/audio_cache.hpp"

namespace ostrelo {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using testing::IsEmpty;
namespace fs = std::filesystem;

constexpr std::uint64_t kBudget = 1024 * 1024;
constexpr std::size_t kLineBytes = 100 * 1024;

class AudioCacheBudgetEndToEnd : public ::testing::Test {
 protected:
  TempDataDir data;
  LogCapture log;
  FakeVoiceService voice;
  std::unique_ptr<TestServer> server;

  AudioCacheBudgetEndToEnd() { voice.set_default_answer(VoiceAnswer::echo_of_size(kLineBytes)); }

  // Hits come from the files: nothing is kept in memory.
  void serve(Json settings = Json::object()) {
    Json all = {{"edge_tts_endpoint", voice.endpoint()},
                {"audio_cache_max_mb", 1},
                {"audio_memory_cache_bytes", 0}};
    all.update(settings);
    data.write_config(all);
    server = std::make_unique<TestServer>();
  }

  HttpAnswer say(const std::string& text) const {
    return server->request("POST", "/api/v1/tts", json_text::dump_compact(Json{{"text", text}}));
  }
  // Says the text and expects it answered with its own audio; returns "hit" or "miss".
  std::string cache_answer(const std::string& text) const {
    const auto answer = say(text);
    EXPECT_EQ(answer.status, 200u) << text;
    EXPECT_TRUE(answer.body.starts_with(text)) << text;
    return answer.header("x-cache");
  }

  static std::string line(int i) { return "line " + std::to_string(i); }
  fs::path audio_dir() const { return data.data_dir() / "audio"; }
  fs::path file_of(const std::string& text) const {
    return audio_dir() / (tts::compute_audio_cache_key(text, "en-US-AriaNeural", 1.0, 0, 0) + ".mp3");
  }
  bool stored(const std::string& text) const { return fs::exists(file_of(text)); }
  // The bytes of the cache's own files in the folder.
  std::uint64_t cache_bytes() const {
    std::uint64_t bytes = 0;
    for (const auto& name : file_names(audio_dir())) {
      if (tts::key_of_file_name(name)) bytes += fs::file_size(audio_dir() / name);
    }
    return bytes;
  }
  std::vector<std::string> trim_lines() const { return log.messages_starting("INFO", "音频缓存超出上限"); }
  void write_file(const fs::path& path, std::size_t bytes) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }

  void TearDown() override { EXPECT_THAT(voice.problems(), IsEmpty()); }
};

TEST_F(AudioCacheBudgetEndToEnd, ThreeMegabytesOfLinesLeaveTheNewestWithinTheBudget) {
  const std::vector<std::string> foreign = {"notes.txt", "3DC61AEFC162E4B9.mp3", "0123456789abcdef.wav"};
  for (const auto& name : foreign) write_file(audio_dir() / name, 50 * 1024);
  serve();

  constexpr int kLines = 30;  // 3000 KiB
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(cache_answer(line(i)), "miss");
  ASSERT_TRUE(eventually([&] { return cache_bytes() <= kBudget; }));

  // What stays is the newest lines, and nothing older than a line that went.
  std::vector<int> kept;
  for (int i = 0; i < kLines; ++i) {
    if (stored(line(i))) kept.push_back(i);
  }
  ASSERT_GE(kept.size(), 9u);  // at least 90 % of the budget's worth
  EXPECT_EQ(kept.back() - kept.front() + 1, static_cast<int>(kept.size()));
  EXPECT_EQ(kept.back(), kLines - 1);
  for (const auto& name : foreign) EXPECT_TRUE(fs::exists(audio_dir() / name)) << name;

  const int connections = voice.connections();
  for (int i = kLines - 3; i < kLines; ++i) EXPECT_EQ(cache_answer(line(i)), "hit") << i;
  EXPECT_EQ(voice.connections(), connections);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache_answer(line(i)), "miss") << i;
  EXPECT_EQ(voice.connections(), connections + 3);
  EXPECT_EQ(voice.received().back().text, line(2));
}

TEST_F(AudioCacheBudgetEndToEnd, ALineHitJustBeforeTheTrimSurvivesIt) {
  serve();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(cache_answer(line(i)), "miss");  // 1000 KiB: within
  ASSERT_EQ(cache_answer(line(0)), "hit");
  ASSERT_EQ(cache_answer(line(10)), "miss");  // over: the two least recently used go

  ASSERT_TRUE(eventually([&] { return !stored(line(1)) && !stored(line(2)); }));
  EXPECT_TRUE(stored(line(0)));
  EXPECT_TRUE(stored(line(3)));
  EXPECT_EQ(cache_answer(line(0)), "hit");
  EXPECT_EQ(trim_lines(), std::vector<std::string>{"音频缓存超出上限, 已删除 2 个文件, 共 204800 字节, "
                                                   "现有 921600 字节"});
}

TEST_F(AudioCacheBudgetEndToEnd, ARestartCountsTheFolderAndTrimsByModificationTime) {
  serve();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(cache_answer(line(i)), "miss");
  server.reset();
  // Last modified in the order 5, 2, 0, 1, 3, 4, 6, 7: not the order of writing.
  const auto base = fs::file_time_type::clock::now() - 24h;
  for (int i = 0; i < 8; ++i) fs::last_write_time(file_of(line(i)), base + std::chrono::hours(i));
  fs::last_write_time(file_of(line(5)), base - 2h);
  fs::last_write_time(file_of(line(2)), base - 1h);

  server = std::make_unique<TestServer>();
  ASSERT_EQ(cache_answer(line(8)), "miss");
  ASSERT_EQ(cache_answer(line(9)), "miss");  // 1000 KiB: within
  ASSERT_EQ(cache_answer(line(10)), "miss");

  // Only what the new start counted of the folder takes the total over the budget.
  ASSERT_TRUE(eventually([&] { return !stored(line(5)) && !stored(line(2)); }));
  for (const int i : {0, 1, 3, 4, 6, 7, 8, 9, 10}) EXPECT_TRUE(stored(line(i))) << i;
  EXPECT_EQ(cache_answer(line(0)), "hit");
  EXPECT_EQ(cache_answer(line(5)), "miss");
}

// A budget far below one file still bounds the folder: each write leaves only itself.
TEST_F(AudioCacheBudgetEndToEnd, ABudgetBelowOneByteKeepsOnlyTheNewestLine) {
  serve({{"audio_cache_max_mb", 1e-9}});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cache_answer(line(i)), "miss");
    ASSERT_TRUE(eventually([&] { return cache_bytes() == kLineBytes; })) << i;
    EXPECT_TRUE(stored(line(i))) << i;
  }
  EXPECT_EQ(cache_answer(line(2)), "hit");
}

struct NothingRemovedCase {
  const char* name;
  Json settings;
  bool new_lines_stored;
};

void PrintTo(const NothingRemovedCase& c, std::ostream* os) { *os << c.name; }

class AudioCacheBudgetNothingRemoved : public AudioCacheBudgetEndToEnd,
                                       public ::testing::WithParamInterface<NothingRemovedCase> {};

TEST_P(AudioCacheBudgetNothingRemoved, LeavesTheFolderOverTheBudgetAsItIs) {
  for (int i = 0; i < 20; ++i) write_file(file_of("old " + line(i)), kLineBytes);  // 2000 KiB
  serve(GetParam().settings);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(cache_answer(line(i)), "miss");

  for (int i = 0; i < 20; ++i) EXPECT_TRUE(stored("old " + line(i))) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stored(line(i)), GetParam().new_lines_stored) << i;
  EXPECT_THAT(trim_lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioCacheBudgetNothingRemoved,
    ::testing::Values(NothingRemovedCase{"no_bound", {{"audio_cache_max_mb", 0}}, true},
                      NothingRemovedCase{"cache_switched_off", {{"cache_tts_audio", false}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioCacheBudgetEndToEnd, HealthAnswersWhileATrimOfManyFilesRuns) {
  constexpr int kFiles = 3000;  // 1 KiB each, older than anything said now
  const auto old = fs::file_time_type::clock::now() - 24h;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path path = audio_dir() / (tts::audio_key_text(static_cast<tts::AudioKey>(i)) + ".mp3");
    write_file(path, 1024);
    fs::last_write_time(path, old);
  }
  serve();
  ASSERT_EQ(cache_answer("Hello"), "miss");

  std::vector<unsigned> health;
  while (trim_lines().empty() && health.size() < 2000) {
    health.push_back(server->request("GET", "/health").status);
  }
  EXPECT_THAT(health, testing::Each(200u));
  // 3000 KiB + 100 KiB down to 90 % of 1 MiB: 2179 of the old files go.
  ASSERT_TRUE(eventually([&] { return !trim_lines().empty(); }));
  EXPECT_EQ(trim_lines(), std::vector<std::string>{"音频缓存超出上限, 已删除 2179 个文件, 共 2231296 字节, "
                                                   "现有 943104 字节"});
  EXPECT_EQ(cache_bytes(), 943104u);
  EXPECT_TRUE(stored("Hello"));
}

}  // namespace
}  // namespace ostrelo
