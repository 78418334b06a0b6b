/*
 * Checks that ocr_settings takes whole engine and thread counts from 1 to 16 out of a Config, and
 * falls back to 2 engines and 1 thread otherwise.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "ocr/ocr_service.hpp"

namespace ostrelo::ocr {
namespace {

struct CountCase {
  const char* name;
  Json value;  // null: the key is not set
  std::size_t engines;
  int threads;
};

TEST(OcrSettings, TakeWholeCountsInRangeAndTheDefaultOtherwise) {
  const std::vector<CountCase> cases = {
      {"unset", nullptr, 2, 1},
      {"one", 1, 1, 1},
      {"four", 4, 4, 4},
      {"the most", 16, 16, 16},
      {"above the most", 17, 2, 1},
      {"zero", 0, 2, 1},
      {"negative", -3, 2, 1},
      {"fraction", 2.5, 2, 1},
      {"text", "4", 2, 1},
  };
  for (const auto& c : cases) {
    Config config;
    if (!c.value.is_null()) {
      // Both keys get the same value, yet each falls back to its own default: 17 gives 2 engines
      // but 1 thread.
      config.set("ocr_engines", c.value);
      config.set("ocr_threads", c.value);
    }
    const OcrSettings settings = ocr_settings(config);
    // For the value 1 only this check tells acceptance from fallback, as the default thread count
    // is also 1.
    EXPECT_EQ(settings.engines, c.engines) << c.name;
    EXPECT_EQ(settings.threads, c.threads) << c.name;
  }
}

}  // namespace
}  // namespace ostrelo::ocr
