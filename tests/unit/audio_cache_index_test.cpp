/*
 * Checks how a 64-bit key becomes the name of a cache file and back, and how the index in memory
 * keeps the cached files in order of use and adds up their sizes. No file is touched: the index is
 * told of writes, uses, reads and files found in the folder, and least_recent then shows which
 * files would go. Asking for a target of 0 bytes with nothing spared lists the whole index, oldest
 * first, which is how the cases read the order back.
 */
#include "tts/audio_cache_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace ostrelo::tts {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The key is optional because 0 is a valid key, as the case "lowest" shows, and so cannot stand
// for "not a cache file".
struct FileNameCase {
  const char* name;
  const char* file_name;
  std::optional<AudioKey> key;
};

void PrintTo(const FileNameCase& c, std::ostream* os) { *os << c.name; }

class AudioCacheFileName : public ::testing::TestWithParam<FileNameCase> {};

// Exactly one spelling belongs to a key: sixteen lower-case hex digits and ".mp3". Accepting upper
// case as well would let two different files stand for the same key.
TEST_P(AudioCacheFileName, IsTheCachesOwnOnlyForAKeyAndMp3) {
  EXPECT_EQ(key_of_file_name(GetParam().file_name), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioCacheFileName,
    ::testing::Values(FileNameCase{"key", "3dc61aefc162e4b9.mp3", 0x3dc61aefc162e4b9},
                      FileNameCase{"lowest", "0000000000000000.mp3", 0},
                      FileNameCase{"highest", "ffffffffffffffff.mp3", 0xffffffffffffffff},
                      FileNameCase{"upper_case_digits", "3DC61AEFC162E4B9.mp3", std::nullopt},
                      FileNameCase{"upper_case_extension", "3dc61aefc162e4b9.MP3", std::nullopt},
                      FileNameCase{"other_extension", "3dc61aefc162e4b9.wav", std::nullopt},
                      FileNameCase{"fifteen_digits", "3dc61aefc162e4b.mp3", std::nullopt},
                      FileNameCase{"seventeen_digits", "3dc61aefc162e4b90.mp3", std::nullopt},
                      FileNameCase{"not_hex", "3dc61aefc162e4bg.mp3", std::nullopt},
                      FileNameCase{"temporary_of_a_write", ".8c3f12d0.0123456789ab.tmp", std::nullopt},
                      FileNameCase{"key_with_more_behind", "3dc61aefc162e4b9.mp3.tmp", std::nullopt},
                      FileNameCase{"other_file", "notes.txt", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioKeyText, IsSixteenLowerCaseDigitsThatReadBack) {
  // The three keys are the lowest, an ordinary one and, as ~0, the highest with its 64 bits all
  // set.
  for (const AudioKey key : {AudioKey{0}, AudioKey{0x3dc61aefc162e4b9}, ~AudioKey{0}}) {
    const std::string text = audio_key_text(key);
    EXPECT_EQ(text.size(), 16u);
    EXPECT_EQ(parse_audio_key(text), key) << text;
  }
  // Fixed texts are needed beside the round trip, which would also pass if both functions agreed
  // on another order of digits.
  EXPECT_EQ(audio_key_text(0x3dc61aefc162e4b9), "3dc61aefc162e4b9");
  EXPECT_EQ(audio_key_text(1), "0000000000000001");
}

// Each file costs 100 bytes unless a case says otherwise.
class AudioCacheIndexOrder : public ::testing::Test {
 protected:
  AudioCacheIndex index;
  static constexpr auto kNothingPassedOver = [](AudioKey) { return false; };

  // Files used at this number or later are spared. No use in these tests comes near the largest
  // value, so nothing is spared.
  static constexpr AudioCacheIndex::Use kSpareNone = std::numeric_limits<AudioCacheIndex::Use>::max();

  // All files that would go to reach `target`, none spared.
  std::vector<AudioKey> oldest(std::uint64_t target) const {
    // The limit of 1000 files is far above what the cases add, so the target alone decides where
    // the list ends.
    return index.least_recent(target, kSpareNone, 1000, kNothingPassedOver);
  }
  // The seconds count from the epoch of the file clock; just their order matters.
  static StoredAudioFile found(AudioKey key, int seconds, std::uint64_t bytes = 100) {
    return StoredAudioFile{key, bytes,
                           std::filesystem::file_time_type{} + std::chrono::seconds(seconds)};
  }
};

// The writes give 1, 2, 3, 4; the use of 2 gives 1, 3, 4, 2; the second write of 1 gives 3, 4, 2,
// 1. Writing a known key moves it without adding a file, so the count stays at 4.
TEST_F(AudioCacheIndexOrder, WritesAndUsesMakeAFileTheMostRecent) {
  for (AudioKey key = 1; key <= 4; ++key) index.note_write(key, 100);
  EXPECT_TRUE(index.note_use(2));
  index.note_write(1, 100);  // written again
  EXPECT_FALSE(index.note_use(9));  // an unknown key stays unknown
  EXPECT_THAT(oldest(0), ElementsAre(3, 4, 2, 1));
  EXPECT_EQ(index.files(), 4u);
}

// A replacement takes the old size off before it adds the new one: 350 - 100 + 40 = 290.
// Forgetting the file of 250 bytes leaves 40.
TEST_F(AudioCacheIndexOrder, CountsWhatIsWrittenReplacedAndForgotten) {
  index.note_write(1, 100);
  index.note_write(2, 250);
  index.note_write(1, 40);  // replaced by a smaller file
  EXPECT_EQ(index.total_bytes(), 290u);
  EXPECT_EQ(index.bytes_of(1), 40u);
  index.forget(2);
  index.forget(7);  // unknown: nothing changes
  EXPECT_EQ(index.total_bytes(), 40u);
  EXPECT_EQ(index.bytes_of(2), std::nullopt);
  EXPECT_THAT(oldest(0), ElementsAre(1));
}

// Five files make 500 bytes. Removing one leaves 400, which satisfies the targets 401 and 400; 399
// needs a second one, down to 300. The last check shows the limit on the number of files ending
// the list before the target is reached.
TEST_F(AudioCacheIndexOrder, TakesTheFewestOldestFilesThatReachTheTarget) {
  for (AudioKey key = 1; key <= 5; ++key) index.note_write(key, 100);
  EXPECT_THAT(oldest(500), IsEmpty());
  EXPECT_THAT(oldest(401), ElementsAre(1));
  EXPECT_THAT(oldest(400), ElementsAre(1));
  EXPECT_THAT(oldest(399), ElementsAre(1, 2));
  EXPECT_THAT(index.least_recent(0, kSpareNone, 2, kNothingPassedOver), ElementsAre(1, 2));
}

TEST_F(AudioCacheIndexOrder, SparesLaterUsesAndPassesOverWhatItIsTold) {
  for (AudioKey key = 1; key <= 3; ++key) index.note_write(key, 100);
  // A write returns its own number in the order of uses. Sparing from that number on protects file
  // 4 and also file 1, whose use comes later, and leaves 2 and 3.
  const auto spare_from = index.note_write(4, 100);
  index.note_use(1);  // used after the write: spared too
  EXPECT_THAT(index.least_recent(0, spare_from, 10, kNothingPassedOver), ElementsAre(2, 3));
  EXPECT_THAT(index.least_recent(0, spare_from, 10, [](AudioKey key) { return key == 2; }),
              ElementsAre(3));
  // Passing over a file leaves its bytes counted: the next ones are taken in its place.
  EXPECT_THAT(index.least_recent(300, spare_from + 10, 10, [](AudioKey key) { return key == 2; }),
              ElementsAre(3));
}

TEST_F(AudioCacheIndexOrder, FoundFilesAreOlderThanEveryUseInOrderOfModification) {
  index.note_write(10, 100);               // written while the folder was read
  index.note_read(11, 30);                 // read meanwhile: counted as read
  index.add_found({found(3, 300), found(1, 100), found(2, 200, 70), found(4, 200),
                   found(10, 50, 999)});   // 10 is known: what was written counts
  // Files from the folder go in front of what was written or read during the scan, even though
  // they are added afterwards. Of the two files with 200 seconds, 2 precedes 4.
  EXPECT_THAT(oldest(0), ElementsAre(1, 2, 4, 3, 10, 11));  // equal times: by key
  EXPECT_EQ(index.total_bytes(), 100u + 30 + 100 + 70 + 100 + 100);
  EXPECT_EQ(index.bytes_of(10), 100u);
  // From its first use on, a found file is ordered like the others: 1 moves from the front to the
  // end.
  index.note_use(1);
  EXPECT_THAT(oldest(0), ElementsAre(2, 4, 3, 10, 11, 1));
}

TEST_F(AudioCacheIndexOrder, AReadIsNoWriteAndAKnownFileKeepsItsSize) {
  index.note_write(1, 100);
  const auto last_write = index.last_write();
  index.note_read(2, 60);
  // The 5 bytes are ignored and the total stays 100 + 60 = 160, but the read still moves file 1
  // behind file 2.
  index.note_read(1, 5);  // a known file: a use, its size unchanged
  EXPECT_EQ(index.last_write(), last_write);
  EXPECT_EQ(index.total_bytes(), 160u);
  EXPECT_THAT(oldest(0), ElementsAre(2, 1));
}

}  // namespace
}  // namespace ostrelo::tts
