/*
 * Exercises the cache of synthesized audio from the key to the stored file. Text, voice, rate,
 * pitch and volume give a key, and the key names an mp3 file that the cache writes, reads and, if
 * given a memory budget, also keeps in memory. The file tests share a fixture, built anew for each
 * test, with a fresh directory and a capture of the log. Several of them change or remove files
 * behind the cache's back, which tells an answer from memory apart from one read from disk.
 */
#include "tts/audio_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <optional>

#include "run_awaitable.hpp"
#include "test_support.hpp"

namespace ostrelo::tts {
namespace {

using namespace testing_support;

// The bytes a lookup gave as text; nothing for a missing file.
std::optional<std::string> text_of(const std::shared_ptr<const platform::SealedBytes>& audio) {
  // A null pointer becomes nullopt and an empty file an empty string, so the tests can tell the
  // two apart. The bytes are copied, so the result does not depend on how long the audio lives.
  return audio ? std::optional<std::string>(audio->view()) : std::nullopt;
}


struct KeyTextCase {
  const char* name;
  const char* text;
  const char* voice;
  double rate;
  std::int64_t pitch;
  std::int64_t volume;
  const char* key_text;
};

void PrintTo(const KeyTextCase& c, std::ostream* os) { *os << c.name; }

class AudioKeyText : public ::testing::TestWithParam<KeyTextCase> {};

TEST_P(AudioKeyText, JoinsTheFiveValuesUnchanged) {
  const KeyTextCase& c = GetParam();
  EXPECT_EQ(audio_cache_key_text(c.text, c.voice, c.rate, c.pitch, c.volume), c.key_text);
}

// The rate is always written as a floating-point number: 2 becomes "2.0", 1e16 becomes "1e+16",
// and negative zero keeps its sign. Pitch and volume are plain integers. Blanks and separators in
// the text go through as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioKeyText,
    ::testing::Values(
        KeyTextCase{"defaults", "Hello", "en-US-AriaNeural", 1.0, 0, 0,
                    "Hello|en-US-AriaNeural|1.0|0|0"},
        KeyTextCase{"blanks_kept", " Hello ", "en-US-AriaNeural", 1.0, 0, 0,
                    " Hello |en-US-AriaNeural|1.0|0|0"},
        KeyTextCase{"separator_in_text_not_escaped", "a|b", "v", 1.25, 0, 0, "a|b|v|1.25|0|0"},
        KeyTextCase{"negative_offsets", "Hi", "zh-CN-XiaoxiaoNeural", 0.9, -5, -20,
                    "Hi|zh-CN-XiaoxiaoNeural|0.9|-5|-20"},
        KeyTextCase{"small_rate_in_exponent_form", "Hi", "v", 1e-05, 0, 0, "Hi|v|1e-05|0|0"},
        KeyTextCase{"large_rate_in_exponent_form", "Hi", "v", 1e16, 3, 7, "Hi|v|1e+16|3|7"},
        KeyTextCase{"negative_zero", "Hi", "v", -0.0, 0, 0, "Hi|v|-0.0|0|0"},
        KeyTextCase{"integral_rate", "Hi", "v", 2, 0, 0, "Hi|v|2.0|0|0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The digits are written out because files are found by this key: if its calculation changed,
// audio stored earlier would no longer be found. The second line shows that blanks around the text
// give another key.
TEST(AudioCacheKey, IsTheFirstSixteenHexDigitsOfTheDigest) {
  EXPECT_EQ(compute_audio_cache_key("Hello", "en-US-AriaNeural", 1.0, 0, 0), "3dc61aefc162e4b9");
  EXPECT_EQ(compute_audio_cache_key(" Hello ", "en-US-AriaNeural", 1.0, 0, 0), "64446fbf2caef691");
}

class AudioCacheFiles : public ::testing::Test {
 protected:
  // This member must stay above the directory path, which is built from its root when the fixture
  // is constructed.
  TempDataDir data;
  LogCapture log;
  // Neither of these two levels exists at the start, so creating the cache has to create the
  // parent as well.
  std::filesystem::path dir = data.root() / "nested" / "audio";
};

TEST_F(AudioCacheFiles, CreatesItsDirectoryWithParents) {
  AudioCache cache(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // The path is the directory, the key and ".mp3"; no file needs to exist for it to be given.
  AudioCache again(dir);  // an existing directory is no error
  EXPECT_EQ(again.get_path("0123456789abcdef"), dir / "0123456789abcdef.mp3");
}

TEST_F(AudioCacheFiles, MissingFileIsNothingAndLogsNothing) {
  AudioCache cache(dir);
  EXPECT_EQ(text_of(run_awaitable(cache.get("0123456789abcdef"))), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(AudioCacheFiles, PutReplacesTheWholeFileAndGetReadsItBack) {
  AudioCache cache(dir);
  const std::string key = "0123456789abcdef";
  // The explicit length keeps the zero byte and what follows it, so the round trip covers binary
  // data and not just text.
  const std::string audio("ID3\0\x01\xff tail", 10);
  // The first content is much longer than the second, so bytes left over from it would show in the
  // comparison below.
  run_awaitable(cache.put(key, std::string(4096, 'x')));
  run_awaitable(cache.put(key, audio));

  EXPECT_EQ(read_text(cache.get_path(key)), audio);
  EXPECT_EQ(text_of(run_awaitable(cache.get(key))), audio);
  // Only the key's file: no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
  // Each put logs a line, also when it replaces a file, and the get adds its hit after them.
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"音频已缓存: " + key + " -> " + cache.get_path(key).string(),
                                      "音频已缓存: " + key + " -> " + cache.get_path(key).string(),
                                      "音频缓存命中: " + key}));
}

TEST_F(AudioCacheFiles, EmptyFileIsReadAsEmptyAndLogsAHit) {
  AudioCache cache(dir);
  // The unnamed stream creates the file and closes it at the end of the statement, before the
  // lookup.
  std::ofstream(cache.get_path("00000000000000aa"), std::ios::binary);
  EXPECT_EQ(text_of(run_awaitable(cache.get("00000000000000aa"))), std::string());
  EXPECT_TRUE(log.contains("INFO", "音频缓存命中: 00000000000000aa"));
}

TEST_F(AudioCacheFiles, RecentAudioIsAnsweredFromMemoryAndLogsItsHit) {
  // The second argument is the memory budget in bytes. The two entries take 13 and 12 bytes and
  // fit together, so neither has to make room for the other.
  AudioCache cache(dir, 1024);
  const std::string written = "0000000000000001";
  const std::string read = "0000000000000002";
  run_awaitable(cache.put(written, "written audio"));
  std::ofstream(cache.get_path(read), std::ios::binary) << "stored audio";
  EXPECT_EQ(text_of(run_awaitable(cache.get(read))), "stored audio");  // from the file, then kept
  // With both files gone, the next two answers can only come from memory: one entry was kept by
  // put, the other by the get that read its file.
  std::filesystem::remove(cache.get_path(written));
  std::filesystem::remove(cache.get_path(read));
  EXPECT_EQ(text_of(run_awaitable(cache.get(written))), "written audio");
  EXPECT_EQ(text_of(run_awaitable(cache.get(read))), "stored audio");
  EXPECT_EQ(log.messages("INFO").back(), "音频缓存命中: " + read);
  // Hits from memory share the kept bytes instead of copying them for each answer.
  EXPECT_EQ(run_awaitable(cache.get(read)).get(), run_awaitable(cache.get(read)).get());
}

TEST_F(AudioCacheFiles, WithoutAMemoryBudgetEveryGetReadsTheFile) {
  AudioCache cache(dir);
  const std::string key = "0000000000000003";
  run_awaitable(cache.put(key, "first"));
  // The file is changed without the cache's knowledge. An answer of "first" would mean that put
  // had kept the audio although no budget was given.
  std::ofstream(cache.get_path(key), std::ios::binary) << "changed on disk";
  EXPECT_EQ(text_of(run_awaitable(cache.get(key))), "changed on disk");
}

TEST_F(AudioCacheFiles, AnEmptyFileIsNotKeptInMemory) {
  AudioCache cache(dir, 1024);
  const std::string key = "0000000000000004";
  std::ofstream(cache.get_path(key), std::ios::binary);
  EXPECT_EQ(text_of(run_awaitable(cache.get(key))), std::string());
  // Had the empty answer been kept, the next get would still give an empty string despite the new
  // content.
  std::ofstream(cache.get_path(key), std::ios::binary) << "rewritten";
  EXPECT_EQ(text_of(run_awaitable(cache.get(key))), "rewritten");
}

}  // namespace
}  // namespace ostrelo::tts
