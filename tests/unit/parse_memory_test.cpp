// What a parse takes from a memory budget against what it really allocates. The heap is
// watched through the address sanitizer's allocation hooks, so these cases run in the
// sanitizer build (the one the suite runs in) and are skipped elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/json_parse.hpp"
#include "http/model.hpp"
#include "memory_watch.hpp"
#include "subtitles/models.hpp"

namespace ostrelo {
namespace {

using testing_support::CappedBudget;
using testing_support::CountingBudget;
using testing_support::HeapWatch;

std::string repeated(std::string_view element, std::size_t times, std::string_view open = "[",
                     std::string_view close = "]") {
  std::string text(open);
  for (std::size_t i = 0; i < times; ++i) {
    if (i > 0) text += ",";
    text += element;
  }
  return text + std::string(close);
}

std::string wide_object(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) text += ",";
    text += "\"a_member_name_of_some_length_" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

std::string cue(std::size_t i) {
  return R"({"cue_id":"c)" + std::to_string(i) +
         R"(","text":"Line of a long film, with words in it","start_time":12.5,"end_time":14.0})";
}

std::string cue_list(std::size_t count) {
  std::string cues;
  for (std::size_t i = 0; i < count; ++i) cues += (i > 0 ? "," : "") + cue(i);
  return R"({"video_id":"film","cues":[)" + cues + "]}";
}

struct MemoryCase {
  const char* name;
  std::string text;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class ParseMemory : public testing::TestWithParam<MemoryCase> {
 protected:
  void SetUp() override {
    if (!HeapWatch::available()) GTEST_SKIP() << "the heap is watched through the address sanitizer";
  }
};

// What the budget is asked for covers the heap at its highest while the value is built and
// dropped again, and stays within a few times of it, so that a body is refused for what
// it really costs.
TEST_P(ParseMemory, TheBudgetCoversTheParse) {
  CountingBudget budget;
  json_parse::Limits limits;
  limits.memory = &budget;
  std::int64_t peak = 0;
  {
    HeapWatch watch;
    { const Json value = json_parse::parse(GetParam().text, limits); }
    peak = HeapWatch::peak();
  }
  EXPECT_GE(static_cast<std::int64_t>(budget.taken), peak);
  EXPECT_LE(static_cast<std::int64_t>(budget.taken), 4 * peak + (2 << 20));
}

// The same for a request body read and validated against its model, whose validated
// object takes over the parsed values rather than copying them.
TEST_P(ParseMemory, TheBudgetCoversAValidatedBody) {
  const std::string body = GetParam().text.starts_with("{\"video_id\"")
                               ? GetParam().text
                               : R"({"video_id":"x","cues":[],"pad":)" + GetParam().text + "}";
  CountingBudget budget;
  std::int64_t peak = 0;
  {
    HeapWatch watch;
    {
      http::ValidatedBody validated;
      validated.read(*subtitles::subtitle_cache_request_model(), body, &budget);
    }
    peak = HeapWatch::peak();
  }
  EXPECT_GE(static_cast<std::int64_t>(budget.taken), peak);
}

// A large body asks first for what its tree is expected to take, so that one which cannot
// have it now is refused at once, rather than after taking in steps part of the budget
// that the requests being answered with it then miss.
TEST(BodyMemory, ACueListIsRefusedBeforeItTakesAnyOfABudgetTooSmallForIt) {
  const std::string body = cue_list(2'000);
  CappedBudget small(1'536 * 1024, json_parse::MemoryBudget::Grant::busy);
  http::ValidatedBody validated;
  EXPECT_THROW(validated.read(*subtitles::subtitle_cache_request_model(), body, &small), json_parse::MemoryRefused);
  EXPECT_EQ(small.taken, 0u);

  CappedBudget enough(4 << 20, json_parse::MemoryBudget::Grant::busy);
  validated.read(*subtitles::subtitle_cache_request_model(), body, &enough);
  EXPECT_EQ(validated.json()["cues"].size(), 2'000u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseMemory,
    testing::Values(MemoryCase{"zeros", repeated("0", 400'000)},
                    MemoryCase{"empty_strings", repeated(R"("")", 300'000)},
                    MemoryCase{"strings_just_too_long_to_fit_in_place", repeated(R"("sixteen letters!")", 50'000)},
                    MemoryCase{"empty_lists", repeated("[]", 300'000)},
                    MemoryCase{"empty_objects", repeated("{}", 300'000)},
                    MemoryCase{"small_objects", repeated(R"({"a":0,"b":1,"c":2})", 60'000)},
                    MemoryCase{"wide_objects_with_long_names", repeated(wide_object(40), 1'000)},
                    MemoryCase{"nested_lists", repeated(std::string(60, '[') + std::string(60, ']'), 5'000)},
                    MemoryCase{"one_long_string", "\"" + std::string(2'000'000, 'x') + "\""},
                    MemoryCase{"cue_list", cue_list(20'000)}),
    [](const testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
