// What a parse takes from a memory budget against what it really allocates. The heap is
// watched through the address sanitizer's allocation hooks, so these cases run in the
// sanitizer build (the one the suite runs in) and are skipped elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/json_parse.hpp"
#include "http/model.hpp"
#include "subtitles/models.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#endif

namespace ostrelo {
namespace {

// The bytes that the calling thread holds on the heap, and their highest point, while
// watched. Allocations of other threads are not counted.
class HeapWatch {
 public:
  HeapWatch() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    if (!installed) throw std::runtime_error("the allocation hooks cannot be installed");
#endif
    held_ = 0;
    peak_ = 0;
    watching_ = true;
  }
  ~HeapWatch() { watching_ = false; }
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  static std::int64_t peak() { return peak_; }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static void on_malloc(const volatile void*, std::size_t bytes) {
    if (!watching_) return;
    held_ += static_cast<std::int64_t>(bytes);
    peak_ = std::max(peak_, held_);
  }
  static void on_free(const volatile void* pointer) {
    if (watching_) held_ -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
  }
#endif

  static thread_local bool watching_;
  static thread_local std::int64_t held_;
  static thread_local std::int64_t peak_;
};

thread_local bool HeapWatch::watching_ = false;
thread_local std::int64_t HeapWatch::held_ = 0;
thread_local std::int64_t HeapWatch::peak_ = 0;

// Grants everything and adds it up.
class CountingBudget final : public json_parse::MemoryBudget {
 public:
  Grant take(std::size_t bytes) override {
    taken += bytes;
    return Grant::granted;
  }
  std::size_t taken = 0;
};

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
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the heap is watched through the address sanitizer";
#endif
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
