#include "tts/recent_audio.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace ostrelo::tts {
namespace {

void keep(RecentAudio& recent, const std::string& key, std::string audio) {
  recent.keep(key, platform::SealedBytes::from(std::move(audio)));
}

// The audio kept for the key as text; nothing when none is kept.
std::optional<std::string> found(RecentAudio& recent, const std::string& key) {
  const auto audio = recent.find(key);
  return audio ? std::optional<std::string>(audio->view()) : std::nullopt;
}

TEST(RecentAudio, DropsTheLeastRecentlyUsedBeyondTheBudget) {
  RecentAudio recent(10);
  keep(recent, "a", "aaaa");
  keep(recent, "b", "bbbb");
  EXPECT_EQ(found(recent, "a"), "aaaa");  // "a" is now the most recent
  keep(recent, "c", "cccc");             // 12 bytes: "b" goes
  EXPECT_EQ(found(recent, "b"), std::nullopt);
  EXPECT_EQ(found(recent, "a"), "aaaa");
  EXPECT_EQ(found(recent, "c"), "cccc");
  EXPECT_EQ(recent.bytes(), 8u);
  EXPECT_EQ(recent.entries(), 2u);
}

TEST(RecentAudio, ReplacingAnEntryCountsOnlyItsNewSize) {
  RecentAudio recent(10);
  keep(recent, "a", "aaaaaaaa");
  keep(recent, "a", "aa");
  keep(recent, "b", "bbbbbbbb");
  EXPECT_EQ(found(recent, "a"), "aa");
  EXPECT_EQ(recent.bytes(), 10u);
}

struct NotKeptCase {
  const char* name;
  std::size_t budget;
  std::string audio;
};

void PrintTo(const NotKeptCase& c, std::ostream* os) { *os << c.name; }

class RecentAudioNotKept : public ::testing::TestWithParam<NotKeptCase> {};

TEST_P(RecentAudioNotKept, LeavesNothingBehind) {
  RecentAudio recent(GetParam().budget);
  keep(recent, "k", "old");
  keep(recent, "k", GetParam().audio);
  EXPECT_EQ(found(recent, "k"), std::nullopt);
  EXPECT_EQ(recent.bytes(), 0u);
  EXPECT_EQ(recent.entries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RecentAudioNotKept,
                         ::testing::Values(NotKeptCase{"empty_audio", 10, ""},
                                           NotKeptCase{"larger_than_budget", 10, std::string(11, 'x')},
                                           NotKeptCase{"no_budget", 0, "x"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo::tts
