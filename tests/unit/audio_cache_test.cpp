/*
 * Tests the cache of synthesized audio: the text and digest that name an entry, storing and
 * reading entries through files and memory, and the budget that limits the space on disk. The
 * cache's operations are coroutines, which the tests run with run_awaitable before they look at
 * the folder, the log and the cache's counters. In the budget tests a cache first counts the files
 * already in its folder; after that, a write that takes the total over the budget removes the
 * least recently used files down to 90 percent of it. Many of these cases compare the cache's own
 * totals with what is really on disk, since the two must not drift apart.
 */
#include "tts/audio_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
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
  // A null pointer becomes nullopt while empty audio becomes an empty string, so a miss and an
  // empty file stay distinguishable in the comparisons.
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

// The order is text, voice, rate, pitch, volume. Blanks and separators in the text pass through as
// they are.
TEST_P(AudioKeyText, JoinsTheFiveValuesUnchanged) {
  const KeyTextCase& c = GetParam();
  EXPECT_EQ(audio_cache_key_text(c.text, c.voice, c.rate, c.pitch, c.volume), c.key_text);
}

// The form of the rate is fixed as well: an integral rate keeps its ".0", negative zero keeps its
// sign, and very small or large rates take an exponent of at least two digits.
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

// The literal keys pin the calculation. The key is also the file name, so a change in the result
// would leave files already stored under names that are no longer looked up.
TEST(AudioCacheKey, IsTheFirstSixteenHexDigitsOfTheDigest) {
  EXPECT_EQ(compute_audio_cache_key("Hello", "en-US-AriaNeural", 1.0, 0, 0), "3dc61aefc162e4b9");
  EXPECT_EQ(compute_audio_cache_key(" Hello ", "en-US-AriaNeural", 1.0, 0, 0), "64446fbf2caef691");
}

class AudioCacheFiles : public ::testing::Test {
 protected:
  // Must be declared before dir, whose initializer asks it for the root; members are initialized
  // in the order of their declaration.
  TempDataDir data;
  LogCapture log;
  // Two levels that do not exist yet, so the cache has to create the parent as well.
  std::filesystem::path dir = data.root() / "nested" / "audio";
};

TEST_F(AudioCacheFiles, CreatesItsDirectoryWithParents) {
  AudioCache cache(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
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
  // The length is given because the bytes contain a zero, at which a string built from the pointer
  // alone would end after "ID3".
  const std::string audio("ID3\0\x01\xff tail", 10);
  // The first audio is much longer than the second, so a write that failed to shorten the file
  // would leave a tail of x behind.
  run_awaitable(cache.put(key, std::string(4096, 'x')));
  run_awaitable(cache.put(key, audio));

  // The file is read directly as well as through the cache, so an error shared by put and get
  // could not hide.
  EXPECT_EQ(read_text(cache.get_path(key)), audio);
  EXPECT_EQ(text_of(run_awaitable(cache.get(key))), audio);
  // Only the key's file: no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"音频已缓存: " + key + " -> " + cache.get_path(key).string(),
                                      "音频已缓存: " + key + " -> " + cache.get_path(key).string(),
                                      "音频缓存命中: " + key}));
}

TEST_F(AudioCacheFiles, EmptyFileIsReadAsEmptyAndLogsAHit) {
  AudioCache cache(dir);
  // The temporary stream creates the file and closes it at the end of the statement, leaving it
  // with no bytes.
  std::ofstream(cache.get_path("00000000000000aa"), std::ios::binary);
  EXPECT_EQ(text_of(run_awaitable(cache.get("00000000000000aa"))), std::string());
  EXPECT_TRUE(log.contains("INFO", "音频缓存命中: 00000000000000aa"));
}

// Audio enters the memory in two ways, by being written and by being read from its file. Both
// files are deleted before the second round, so those answers can come from memory alone.
TEST_F(AudioCacheFiles, RecentAudioIsAnsweredFromMemoryAndLogsItsHit) {
  AudioCache cache(dir, 1024);
  const std::string written = "0000000000000001";
  const std::string read = "0000000000000002";
  run_awaitable(cache.put(written, "written audio"));
  std::ofstream(cache.get_path(read), std::ios::binary) << "stored audio";
  EXPECT_EQ(text_of(run_awaitable(cache.get(read))), "stored audio");  // from the file, then kept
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
  // Changes the file without telling the cache. If put had kept a copy in memory, the next get
  // would still answer "first".
  std::ofstream(cache.get_path(key), std::ios::binary) << "changed on disk";
  EXPECT_EQ(text_of(run_awaitable(cache.get(key))), "changed on disk");
}

// Had the empty result been kept, the second get would return it again instead of the rewritten
// content.
TEST_F(AudioCacheFiles, AnEmptyFileIsNotKeptInMemory) {
  AudioCache cache(dir, 1024);
  const std::string key = "0000000000000004";
  std::ofstream(cache.get_path(key), std::ios::binary);
  EXPECT_EQ(text_of(run_awaitable(cache.get(key))), std::string());
  std::ofstream(cache.get_path(key), std::ios::binary) << "rewritten";
  EXPECT_EQ(text_of(run_awaitable(cache.get(key))), "rewritten");
}

}  // namespace
}  // namespace ostrelo::tts

namespace ostrelo::tts {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The setting is held as Json because the cases include values of the wrong type, such as text, a
// boolean and null.
struct BudgetSettingCase {
  const char* name;
  Json megabytes;
  std::uint64_t bytes;
};

void PrintTo(const BudgetSettingCase& c, std::ostream* os) { *os << c.name; }

class AudioDiskBudgetSetting : public ::testing::TestWithParam<BudgetSettingCase> {};

TEST_P(AudioDiskBudgetSetting, IsMegabytesOfTwoToTheTwentiethBytes) {
  EXPECT_EQ(audio_disk_budget_bytes(GetParam().megabytes), GetParam().bytes);
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// Zero means no bound, so a small positive value must not round down to it. Negative numbers and
// values that are not numbers give the default of 1024 megabytes. The upper edge is 2^44
// megabytes, which is 2^64 bytes: 17592186044415 is one megabyte below that and still fits, while
// 1e14 is beyond it and counts as no bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioDiskBudgetSetting,
    ::testing::Values(BudgetSettingCase{"default", 1024, 1024 * kMiB},
                      BudgetSettingCase{"one", 1, kMiB},
                      BudgetSettingCase{"zero_is_no_bound", 0, 0},
                      BudgetSettingCase{"fraction", 0.5, kMiB / 2},
                      // 104.8576 bytes, and 0.001 bytes: rounded up, never down to no bound.
                      BudgetSettingCase{"fraction_of_bytes_rounds_up", 1e-4, 105},
                      BudgetSettingCase{"below_one_byte_is_one_byte", 1e-9, 1},
                      BudgetSettingCase{"least_positive_number_is_one_byte", 5e-324, 1},
                      BudgetSettingCase{"written_with_a_point", 2.0, 2 * kMiB},
                      BudgetSettingCase{"beyond_64_bits_is_no_bound", 1e14, 0},
                      BudgetSettingCase{"just_below_64_bits", 17592186044415.0, 17592186044415 * kMiB},
                      BudgetSettingCase{"negative", -1, 1024 * kMiB},
                      BudgetSettingCase{"text", "100", 1024 * kMiB},
                      BudgetSettingCase{"boolean", true, 1024 * kMiB},
                      BudgetSettingCase{"null", nullptr, 1024 * kMiB}),
    [](const auto& info) { return std::string(info.param.name); });

// A cache with a disk budget of 1000 bytes; its files are named by small numbers.
class AudioCacheBudget : public ::testing::Test {
 protected:
  TempDataDir data;
  LogCapture log;
  fs::path dir = data.root() / "audio";

  static std::string key(AudioKey number) { return audio_key_text(number); }
  fs::path file(const AudioCache& cache, AudioKey number) const { return cache.get_path(key(number)); }
  // At 100 bytes a file, ten files fill the budget of 1000 exactly and the eleventh goes over it.
  void put(AudioCache& cache, AudioKey number, std::size_t bytes = 100) const {
    run_awaitable(cache.put(key(number), std::string(bytes, 'a')));
  }
  // The numbers of the cache files in the folder, in order.
  std::vector<AudioKey> stored() const {
    // Read from the folder and not from the cache, so it can serve as a check on the cache's
    // counters. Names that are no cache file names are skipped, and sorting makes the result
    // comparable with range().
    std::vector<AudioKey> numbers;
    for (const auto& name : file_names(dir)) {
      if (const auto number = key_of_file_name(name)) numbers.push_back(*number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }
  std::uint64_t stored_bytes() const {
    std::uint64_t bytes = 0;
    for (const AudioKey number : stored()) bytes += fs::file_size(dir / (key(number) + ".mp3"));
    return bytes;
  }
  std::vector<std::string> trim_lines() const { return log.messages_starting("INFO", "音频缓存超出上限"); }
  // Nothing is trimmed before the count has run, so it is run here at once. Files that a test
  // placed in the folder beforehand are picked up by it.
  std::unique_ptr<AudioCache> counted_cache(std::size_t memory_bytes = 0) const {
    auto cache = std::make_unique<AudioCache>(dir, memory_bytes, 1000);
    run_awaitable(cache->count_stored_files());
    return cache;
  }
  // Both ends are included: range(2, 10) has nine numbers.
  static std::vector<AudioKey> range(AudioKey first, AudioKey last) {
    std::vector<AudioKey> numbers;
    for (AudioKey n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
  }
};

TEST_F(AudioCacheBudget, AWriteOverTheBudgetRemovesTheOldestDownToNinetyPercent) {
  auto cache = counted_cache();
  for (AudioKey n = 0; n < 10; ++n) put(*cache, n);
  EXPECT_EQ(stored(), range(0, 9));  // 1000 bytes: at the budget, not over it
  EXPECT_THAT(trim_lines(), testing::IsEmpty());

  // The total becomes 1100. The trim removes 0 and 1 to reach 900 and not just the budget of 1000,
  // so the next write does not start another trim straight away.
  put(*cache, 10);
  EXPECT_EQ(stored(), range(2, 10));
  EXPECT_EQ(cache->stored_bytes(), 900u);
  EXPECT_EQ(cache->stored_files(), 9u);
  EXPECT_EQ(trim_lines(),
            std::vector<std::string>{"音频缓存超出上限, 已删除 2 个文件, 共 200 字节, 现有 900 字节"});
  EXPECT_FALSE(cache->trimming());
}

struct HitCase {
  const char* name;
  std::size_t memory_bytes;  // 0: the hit reads the file
};

void PrintTo(const HitCase& c, std::ostream* os) { *os << c.name; }

class AudioCacheBudgetHit : public AudioCacheBudget, public ::testing::WithParamInterface<HitCase> {};

// The hit makes 0 the most recent of the first ten, so the trim started by 10 takes 1 and 2
// instead.
TEST_P(AudioCacheBudgetHit, MakesTheOldestFileSurviveTheNextTrim) {
  auto cache = counted_cache(GetParam().memory_bytes);
  for (AudioKey n = 0; n < 10; ++n) put(*cache, n);
  ASSERT_TRUE(run_awaitable(cache->get(key(0))));
  put(*cache, 10);
  EXPECT_EQ(stored(), (std::vector<AudioKey>{0, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// A hit answered from memory opens no file, yet it must count as a use in the same way, or the
// most popular audio would be the first to lose its file.
INSTANTIATE_TEST_SUITE_P(Cases, AudioCacheBudgetHit,
                         ::testing::Values(HitCase{"read_from_the_file", 0},
                                           HitCase{"answered_from_memory", 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioCacheBudget, NeverRemovesTheFileJustWrittenEvenWhenItAloneIsOverTheBudget) {
  auto cache = counted_cache();
  for (AudioKey n = 0; n < 5; ++n) put(*cache, n);
  // The total is 500 + 1200 = 1700 bytes. The five older files go, and 7 stays although its 1200
  // bytes alone are above the budget.
  put(*cache, 7, 1200);
  EXPECT_EQ(stored(), std::vector<AudioKey>{7});
  EXPECT_EQ(cache->stored_bytes(), 1200u);
  // The next write may take it: it is no longer the one just written.
  put(*cache, 8);
  EXPECT_EQ(stored(), std::vector<AudioKey>{8});
}

TEST_F(AudioCacheBudget, ARemovedFileIsAMissUnlessMemoryStillHoldsIt) {
  auto cache = counted_cache(4096);
  // Eleven files of 100 bytes fit into the 4096 bytes of memory, so the trim that deletes 0 and 1
  // on disk leaves their audio in memory.
  for (AudioKey n = 0; n <= 10; ++n) put(*cache, n);
  ASSERT_FALSE(fs::exists(file(*cache, 0)));
  // Still in memory: answered, and not counted again as a file.
  const auto kept = run_awaitable(cache->get(key(0)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 100u);
  EXPECT_EQ(cache->stored_files(), 9u);

  // A second cache on the same folder starts with the nine remaining files and nothing in memory,
  // so file 1 is a miss, and the miss must not change the count.
  AudioCache without_memory(dir, 0, 1000);
  run_awaitable(without_memory.count_stored_files());
  EXPECT_EQ(run_awaitable(without_memory.get(key(1))), nullptr);
  EXPECT_EQ(without_memory.stored_files(), 9u);
}

// The foreign files hold 600 bytes each, so counting even two of them would exceed the budget. The
// twenty writes then make 2000 bytes and force trims, which must leave the foreign names alone.
TEST_F(AudioCacheBudget, FilesItDidNotWriteAreNeitherCountedNorRemoved) {
  fs::create_directories(dir);
  // Among the names are one outside ASCII and one whose bytes are not valid UTF-8, so listing the
  // folder must cope with names that cannot be turned into text.
  const std::vector<std::string> foreign = {"notes.txt", "3DC61AEFC162E4B9.mp3", "0000000000000001.wav",
                                            ".8c3f12d0.0123456789ab.tmp", "0000000000000002.mp3.bak",
                                            "字幕.mp3", "\xff\xfe-no-text.mp3"};
  for (const auto& name : foreign) std::ofstream(dir / name, std::ios::binary) << std::string(600, 'x');
  fs::create_directories(dir / "0000000000000003.mp3" / "inside");  // a folder with a cache file's name

  auto cache = counted_cache();
  EXPECT_EQ(cache->stored_files(), 0u);
  for (AudioKey n = 10; n < 30; ++n) put(*cache, n);

  EXPECT_LE(cache->stored_bytes(), 1000u);
  for (const auto& name : foreign) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / "0000000000000003.mp3" / "inside"));
}

TEST_F(AudioCacheBudget, TheCountFindsTheFolderAndTrimsByModificationTime) {
  fs::create_directories(dir);
  // Modified in the order 5, 3, 1, 4, 2 (oldest first); 950 bytes in all.
  const std::vector<std::pair<AudioKey, int>> files = {{5, 1}, {3, 2}, {1, 3}, {4, 4}, {2, 5}};
  // The base lies a day back and the files get one to five hours on top, so they are all older
  // than the write that follows.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& [number, hour] : files) {
    const fs::path path = dir / (key(number) + ".mp3");
    std::ofstream(path, std::ios::binary) << std::string(190, 'x');
    // Set after the temporary stream has closed the file, because writing would set the time to
    // the present again.
    fs::last_write_time(path, base + std::chrono::hours(hour));
  }
  auto cache = counted_cache();
  EXPECT_EQ(cache->stored_files(), 5u);
  EXPECT_EQ(cache->stored_bytes(), 950u);

  // Removing 5 leaves 960 bytes, still above 900; removing 3 as well leaves 770. The files are
  // larger than the gap, so the result falls below the target.
  put(*cache, 9, 200);  // 1150 bytes: 5 and 3, the oldest, go
  EXPECT_EQ(stored(), (std::vector<AudioKey>{1, 2, 4, 9}));
  EXPECT_EQ(cache->stored_bytes(), 770u);
}

TEST_F(AudioCacheBudget, WritesDuringTheCountAreCountedOnceAndTrimmedAfterIt) {
  // The interleaving of the count and the writes can differ from run to run, so the race is
  // repeated with a fresh folder and a fresh cache.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (AudioKey n = 0; n < 9; ++n) std::ofstream(dir / (key(n) + ".mp3"), std::ios::binary) << std::string(100, 'x');
    AudioCache cache(dir, 0, 1000);
    // The count and two writes at once: one replaces a file the count may or may not see,
    // one is new. 1050 bytes then, over the budget.
    auto race = [&]() -> asio::awaitable<void> {
      // Detached, so the writes do not wait for the count. The checks below need both the count
      // and the trim to have ended by the time run_awaitable returns.
      asio::co_spawn(co_await asio::this_coro::executor, cache.count_stored_files(), asio::detached);
      co_await cache.put(key(4), std::string(150, 'b'));
      co_await cache.put(key(20), std::string(100, 'c'));
    };
    run_awaitable(race());
    EXPECT_EQ(cache.stored_bytes(), stored_bytes());
    EXPECT_EQ(cache.stored_files(), stored().size());
    // Eight old files, the replaced one of 150 bytes and the new one make 1050. Being over 1000,
    // the cache has to come down to 900.
    EXPECT_LE(cache.stored_bytes(), 900u);
    EXPECT_TRUE(fs::exists(file(cache, 20)));
  }
}

TEST_F(AudioCacheBudget, AFileThatCannotBeRemovedIsPassedOverAndTriedAgainNextTime) {
  auto cache = counted_cache();
  for (AudioKey n = 0; n < 10; ++n) put(*cache, n);
  // The oldest file cannot be removed: a folder full of files has taken its place.
  fs::remove(file(*cache, 0));
  // A folder that is not empty cannot be deleted like a file, which makes the removal fail
  // whatever the user's permissions are.
  fs::create_directories(file(*cache, 0) / "held");

  // The trim tries 0 first, fails, and goes on to 1 and 2 to bring 1100 down to 900. File 0 still
  // appears in stored() because its folder carries a cache file's name.
  put(*cache, 10);
  EXPECT_TRUE(fs::exists(file(*cache, 0) / "held"));
  EXPECT_EQ(stored(), (std::vector<AudioKey>{0, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(cache->stored_bytes(), 900u);  // the file that stayed is still counted
  EXPECT_EQ(trim_lines(), std::vector<std::string>{"音频缓存超出上限, 已删除 2 个文件, 共 200 字节, "
                                                   "现有 900 字节; 1 个文件无法删除, 下次清理时再试"});

  // Once it can go, the next trim removes it first.
  fs::remove_all(file(*cache, 0));
  // Puts back a plain file of the 100 bytes for which 0 is still counted, so the totals match the
  // folder again.
  std::ofstream(file(*cache, 0), std::ios::binary) << std::string(100, 'a');
  // This write brings the total to exactly 1000 and starts no trim. The next one makes 1100, and 0
  // and 3 go, leaving 4 to 12.
  put(*cache, 11);
  put(*cache, 12);
  EXPECT_EQ(stored(), range(4, 12));
  EXPECT_EQ(cache->stored_bytes(), 900u);
}

TEST_F(AudioCacheBudget, ManyWritesAtOnceLeaveTheCountAsTheFolderIs) {
  auto cache = counted_cache(2048);
  // 200 writes of 30 keys at once, of varied sizes, with hits among them: trims start
  // while others run, writes of one key meet, and writes meet removals of their own key.
  auto writes = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 200; ++i) {
      // 7 and 30 have no common factor, so the writes visit all thirty keys and return to them
      // several times. The sizes run from 40 to 129 bytes, which makes an error in replacing a
      // size visible in the total.
      const AudioKey number = static_cast<AudioKey>((i * 7) % 30);
      asio::co_spawn(executor, cache->put(key(number), std::string(40 + (i * 13) % 90, 'w')), asio::detached);
      if (i % 5 == 0) asio::co_spawn(executor, cache->get(key((number + 11) % 30)), asio::detached);
    }
    // Ends as soon as the work has been spawned; the comparisons below hold only after the
    // detached writes and trims have finished as well.
    co_return;
  };
  run_awaitable(writes());
  EXPECT_FALSE(cache->trimming());
  EXPECT_EQ(cache->stored_bytes(), stored_bytes());
  EXPECT_EQ(cache->stored_files(), stored().size());
  // The bound is the budget and not 90 percent of it, since writes after the last trim may have
  // filled the space up again.
  EXPECT_LE(cache->stored_bytes(), 1000u);
  EXPECT_FALSE(trim_lines().empty());
}

TEST_F(AudioCacheBudget, AWriteOfAFileThatATrimIsRemovingWaitsForTheRemovalAndThenTakesPlace) {
  auto cache = counted_cache();
  for (AudioKey n = 0; n < 10; ++n) put(*cache, n);
  auto meet = [&]() -> asio::awaitable<void> {
    // The write of 10 starts a trim, which runs at once up to the removal of its first
    // batch (0 and 1) on the worker pool; the write of 0 comes while that runs.
    co_await cache->put(key(10), std::string(100, 'a'));
    // The different letter shows which file survived: if the pending removal ran after this write,
    // the new file would be missing or the total wrong.
    co_await cache->put(key(0), std::string(100, 'b'));
  };
  run_awaitable(meet(), std::chrono::seconds(10));
  EXPECT_FALSE(cache->trimming());
  // The trim leaves 900 bytes and the new file 0 brings them to 1000, which is at the budget, so
  // no second trim follows.
  EXPECT_EQ(stored(), (std::vector<AudioKey>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(read_text(file(*cache, 0)), std::string(100, 'b'));
  EXPECT_EQ(cache->stored_bytes(), stored_bytes());
  EXPECT_EQ(cache->stored_files(), stored().size());
}

// A budget of 0 turns the bookkeeping off altogether: thirty files are on disk, yet stored_files()
// stays at 0 even though the count was requested.
TEST_F(AudioCacheBudget, WithoutABudgetNothingIsCountedOrRemoved) {
  AudioCache cache(dir, 0, 0);
  run_awaitable(cache.count_stored_files());
  for (AudioKey n = 0; n < 30; ++n) put(cache, n);
  EXPECT_EQ(stored(), range(0, 29));
  EXPECT_EQ(cache.stored_files(), 0u);
  EXPECT_THAT(trim_lines(), testing::IsEmpty());
}

TEST_F(AudioCacheBudget, NothingIsTrimmedBeforeTheCount) {
  AudioCache cache(dir, 0, 1000);
  // These writes reach 1200 bytes, but before the count the cache does not yet know what the
  // folder holds, so none is removed.
  for (AudioKey n = 0; n < 12; ++n) put(cache, n);
  EXPECT_EQ(stored(), range(0, 11));
  run_awaitable(cache.count_stored_files());  // the writes before it left 1200 bytes
  // The count itself starts the trim, without waiting for another write: 0, 1 and 2 go, and 900
  // bytes remain.
  EXPECT_EQ(stored(), range(3, 11));
  EXPECT_TRUE(log.contains("INFO", "音频缓存共 12 个文件, 1200 字节, 超过上限 1000 字节"));
}

}  // namespace
}  // namespace ostrelo::tts
