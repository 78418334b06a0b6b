#include "tts/recent_audio.hpp"

#include <gtest/gtest.h>

namespace ostrelo::tts {
namespace {

TEST(RecentAudio, DropsTheLeastRecentlyUsedBeyondTheBudget) {
  RecentAudio recent(10);
  recent.keep("a", "aaaa");
  recent.keep("b", "bbbb");
  EXPECT_EQ(recent.find("a"), "aaaa");  // "a" is now the most recent
  recent.keep("c", "cccc");             // 12 bytes: "b" goes
  EXPECT_EQ(recent.find("b"), std::nullopt);
  EXPECT_EQ(recent.find("a"), "aaaa");
  EXPECT_EQ(recent.find("c"), "cccc");
  EXPECT_EQ(recent.bytes(), 8u);
  EXPECT_EQ(recent.entries(), 2u);
}

TEST(RecentAudio, ReplacingAnEntryCountsOnlyItsNewSize) {
  RecentAudio recent(10);
  recent.keep("a", "aaaaaaaa");
  recent.keep("a", "aa");
  recent.keep("b", "bbbbbbbb");
  EXPECT_EQ(recent.find("a"), "aa");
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
  recent.keep("k", "old");
  recent.keep("k", GetParam().audio);
  EXPECT_EQ(recent.find("k"), std::nullopt);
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
