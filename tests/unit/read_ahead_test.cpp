#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "read_ahead/cue_list.hpp"
#include "read_ahead/read_ahead.hpp"
#include "test_support.hpp"
#include "translate/recent_answers.hpp"

namespace ostrelo::read_ahead {
namespace {

using namespace testing_support;
using testing::ElementsAre;
using testing::IsEmpty;

// A stored file's content: an id, a text, and what a damaged cue may hold instead.
const Json kStored = Json::parse(R"({"video_id": "v", "cues": [
    {"cue_id": "a", "text": "first"},
    {"cue_id": "b", "text": "  "},
    {"cue_id": "c", "text": "third", "start_time": 1.0},
    {"cue_id": 4, "text": "id not a text"},
    {"cue_id": "e"},
    "not a cue",
    {"cue_id": "a", "text": "a second a"},
    {"cue_id": "f", "text": "sixth"},
    {"cue_id": "g", "text": "seventh"}]})");

struct FollowingCase {
  const char* name;
  const char* cue_id;
  std::size_t count;
  std::vector<std::string> texts;  // of the cues that follow, in order
};

void PrintTo(const FollowingCase& c, std::ostream* os) { *os << c.name; }

class CueListFollowing : public testing::TestWithParam<FollowingCase> {};

TEST_P(CueListFollowing, GivesTheNextCuesWithATextAfterTheFirstCueOfTheId) {
  const CueList cues = CueList::from_stored(kStored);
  const auto position = cues.position_of(GetParam().cue_id);
  ASSERT_TRUE(position);
  std::vector<std::string> texts;
  for (const std::size_t next : cues.following(*position, GetParam().count)) texts.push_back(cues.at(next).text);
  EXPECT_EQ(texts, GetParam().texts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CueListFollowing,
    testing::Values(FollowingCase{"skips_blank_texts", "a", 2, {"third", "a second a"}},
                    FollowingCase{"a_repeated_id_is_its_first_cue", "a", 1, {"third"}},
                    FollowingCase{"ends_with_the_list", "f", 3, {"seventh"}},
                    FollowingCase{"nothing_after_the_last", "g", 3, {}},
                    FollowingCase{"none_asked", "c", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CueList, KeepsOnlyCuesWithATextIdAndAText) {
  const CueList cues = CueList::from_stored(kStored);
  EXPECT_EQ(cues.size(), 6u);
  EXPECT_FALSE(cues.position_of("e"));
  EXPECT_FALSE(cues.position_of("4"));
  EXPECT_EQ(CueList::from_stored(Json::parse(R"({"video_id": "v"})")).size(), 0u);
  EXPECT_EQ(CueList::from_stored(Json::parse(R"({"cues": {"a": 1}})")).size(), 0u);
  EXPECT_EQ(CueList::from_stored(Json::array()).size(), 0u);
}

struct LinesCase {
  const char* name;
  Json value;  // null: the key is absent
  std::size_t lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadLines : public testing::TestWithParam<LinesCase> {};

TEST_P(ReadAheadLines, AreAWholeNumberFromZeroToTen) {
  TempDataDir data;
  Config config;
  if (!GetParam().value.is_null()) config.set("tts_read_ahead", GetParam().value);
  EXPECT_EQ(lines_setting(config), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAheadLines,
                         testing::Values(LinesCase{"absent", nullptr, 3}, LinesCase{"off", 0, 0},
                                         LinesCase{"one", 1, 1}, LinesCase{"ten", 10, 10},
                                         LinesCase{"above_ten", 11, 3}, LinesCase{"below_zero", -1, 3},
                                         LinesCase{"a_fraction", 2.5, 3}, LinesCase{"a_text", "5", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecentAnswers, KnowTheLineOfEachOfTheLastAnswersOnly) {
  translate::RecentAnswers answers(2, 1024 * 1024);
  answers.note("你好", "Hello", "zh-CN", "auto");
  answers.note("世界", "World", "zh-CN", "en");
  ASSERT_NE(answers.line_of("你好"), nullptr);
  EXPECT_TRUE(answers.line_of("你好")->is("Hello", "zh-CN", "auto"));
  // The same translation for another line stands for the line it was given for last.
  answers.note("你好", "Hi", "zh-CN", "auto");
  EXPECT_TRUE(answers.line_of("你好")->is("Hi", "zh-CN", "auto"));
  answers.note("再见", "Bye", "zh-CN", "auto");
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers.line_of("世界"), nullptr);
  EXPECT_EQ(answers.line_of("Hello"), nullptr);
}

TEST(RecentAnswers, StayWithinTheirBytes) {
  translate::RecentAnswers answers(100, 4096);
  for (int i = 0; i < 50; ++i) answers.note(std::string(200, 'x') + std::to_string(i), std::string(200, 'y'), "zh-CN", "en");
  EXPECT_LT(answers.size(), 10u);
  EXPECT_NE(answers.line_of(std::string(200, 'x') + "49"), nullptr);
  // An answer larger than the whole budget is not kept.
  answers.note(std::string(5000, 'z'), "long", "zh-CN", "en");
  EXPECT_EQ(answers.line_of(std::string(5000, 'z')), nullptr);
}

}  // namespace
}  // namespace ostrelo::read_ahead
