/*
 * Checks the bounds of json_parse::parse, which are 64 levels of nesting, 1000 different names in
 * an object and an optional memory budget, and the reason and position that a refused text
 * reports. Helpers build texts of an exact depth or member count, so the first two bounds are
 * tried at the last allowed value and one past it. Other tests fix the order of members, the kinds
 * of numbers and the treatment of repeated names.
 */
#include "core/json_parse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json_text.hpp"
#include "memory_watch.hpp"

namespace ostrelo {
namespace {

std::string nested_lists(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A count of 2 gives {"k0":0,"k1":1}. The names all differ, so the count is also the number of
// members.
std::string object_with_members(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

struct RefusedCase {
  const char* name;
  std::string text;
  const char* reason_part;
  std::size_t position;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class JsonParseRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(JsonParseRefused, NamesTheReasonAndWhereTheReaderStopped) {
  try {
    json_parse::parse(GetParam().text);
    FAIL() << "parsed";
  } catch (const json_parse::ParseError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().reason_part), std::string::npos) << e.what();
    EXPECT_EQ(e.position(), GetParam().position);
  }
}

// Positions count bytes from 0. In the deep list inside a member the object is level 1, so level
// 65 is the 64th bracket, at 9 + 63 = 72. With 1001 members, the name "k1000" begins where the
// text of 1000 members would end, and its closing quote, where the reader stops, is 6 further on.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonParseRefused,
    testing::Values(
        RefusedCase{"lists_65_deep", nested_lists(65), "nesting deeper than 64 levels", 64},
        RefusedCase{"lists_100000_deep", nested_lists(100'000), "nesting deeper than 64", 64},
        RefusedCase{"objects_65_deep",
                    [] {
                      // Each opening takes five bytes, so the 65th brace is at 64 * 5 = 320.
                      std::string text;
                      for (int i = 0; i < 65; ++i) text += "{\"a\":";
                      return text + "1" + std::string(65, '}');
                    }(),
                    "nesting deeper than 64", 64 * 5},
        RefusedCase{"deep_list_inside_a_member", "{\"text\": " + nested_lists(200'000) + "}",
                    "nesting deeper than 64", 9 + 63},
        RefusedCase{"object_of_1001_members", object_with_members(1001),
                    "more than 1000 members", object_with_members(1000).size() + 6},
        RefusedCase{"unfinished_member", R"({"text": )", "parse error", 9},
        RefusedCase{"number_beyond_double", "[1e999]", "number overflow", 5},
        RefusedCase{"trailing_text", "{} x", "parse error", 3},
        RefusedCase{"empty_text", "", "parse error", 0}));

TEST(JsonParse, ValuesAtTheBoundsAreRead) {
  const Json deepest = json_parse::parse(nested_lists(64));
  const Json* inner = &deepest;
  // 63 steps down from the outermost list reach the 64th, which is empty.
  for (int level = 1; level < 64; ++level) inner = &inner->at(0);
  EXPECT_EQ(*inner, Json::array());

  const Json widest = json_parse::parse(object_with_members(1000));
  ASSERT_EQ(widest.size(), 1000u);
  EXPECT_EQ(widest.begin().key(), "k0");
  EXPECT_EQ(widest["k999"], 999);
}

TEST(JsonParse, ListsAreNotBoundedByTheMemberLimit) {
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) text += i == 0 ? "0" : ",0";
  EXPECT_EQ(json_parse::parse(text + "]").size(), 5000u);
}

TEST(JsonParse, KeepsOrderNumberKindsAndDuplicateRule) {
  // A repeated name keeps its first place and takes the last value, in small objects
  // and in objects large enough to be indexed.
  EXPECT_EQ(json_text::dump_compact(json_parse::parse(
                R"( {"b": 1, "a": 2.0, "b": "x", "c": [null, true, -3, 18446744073709551615]} )")),
            R"({"b":"x","a":2.0,"c":[null,true,-3,18446744073709551615]})");
  std::string large = object_with_members(40);
  // Turns the closing brace into a comma so that more members can follow. Both added names are
  // repeats, so the size stays 40.
  large.back() = ',';
  large += R"("k3":"again","k39":"last"})";
  const Json read = json_parse::parse(large);
  EXPECT_EQ(read.size(), 40u);
  EXPECT_EQ(std::next(read.begin(), 3).key(), "k3");
  EXPECT_EQ(read["k3"], "again");
  EXPECT_EQ(read["k39"], "last");
}

// The text names 1002 members but only 1000 different ones, so the limit must count names and not
// entries.
TEST(JsonParse, RepeatedNamesDoNotCountAsNewMembers) {
  std::string text = object_with_members(1000);
  text.back() = ',';
  text += R"("k0":1,"k999":2})";
  EXPECT_EQ(json_parse::parse(text).size(), 1000u);
}

using testing_support::CappedBudget;

TEST(JsonParse, AMemoryBudgetThatRefusesStopsTheParseAndSaysWhy) {
  // One million zeros take about 2 MB as text and, once parsed, more than the 4 MiB budget below.
  std::string text = "[0";
  for (int i = 1; i < 1'000'000; ++i) text += ",0";
  text += "]";
  using Grant = json_parse::MemoryBudget::Grant;
  for (const Grant refusal : {Grant::busy, Grant::too_large}) {
    CappedBudget budget(4 << 20, refusal);
    json_parse::Limits limits;
    limits.memory = &budget;
    try {
      json_parse::parse(text, limits);
      ADD_FAILURE() << "parsed";
    } catch (const json_parse::MemoryRefused& e) {
      // The caller must be able to tell a budget that is busy from a text that is too large for
      // it.
      EXPECT_EQ(e.too_large(), refusal == Grant::too_large);
    }
    EXPECT_LE(budget.taken, std::size_t{4} << 20);
  }
  // What a parse expects is asked for first; more than the whole budget, it is not
  // needed at once.
  CappedBudget small(256 << 20, Grant::too_large);
  json_parse::Limits expecting;
  expecting.memory = &small;
  // Asks for 1 GiB at the start from a budget of 256 MiB. Refused as too large, the parse goes on
  // and takes memory as needed; refused as busy, it ends before it has taken anything.
  expecting.memory_expected = std::size_t{1} << 30;
  EXPECT_EQ(json_parse::parse(text, expecting).size(), 1'000'000u);
  CappedBudget held(256 << 20, Grant::busy);
  expecting.memory = &held;
  EXPECT_THROW(json_parse::parse(text, expecting), json_parse::MemoryRefused);
  EXPECT_EQ(held.taken, 0u);

  CappedBudget enough(std::size_t{1} << 30, Grant::busy);
  json_parse::Limits limits;
  limits.memory = &enough;
  EXPECT_EQ(json_parse::parse(text, limits).size(), 1'000'000u);
  EXPECT_EQ(json_parse::parse(text).size(), 1'000'000u);
}

}  // namespace
}  // namespace ostrelo
