// Translation of one subtitle line: from the translation cache, unchanged when it is
// already in the target's script, or through the chain of providers that the provider
// setting gives, skipping providers that are cooling down after repeated failures.
// Runs on the event loop only: the cache, the failure counters and the cool-downs are
// touched there and nowhere else, so they need no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "translate/providers.hpp"
#include "translate/recent_answers.hpp"
#include "translate/translation_cache.hpp"

namespace ostrelo::translate {

// No provider gave a translation: "所有翻译提供商均失败: {last error}".
class TranslationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The values of the setting translation_provider.
inline constexpr std::string_view kProviderSettings[] = {"auto", "local_mt", "deepl", "baidu", "free"};

// translation_provider as stored, "auto" when absent (any other value is kept as it is).
std::string provider_setting(const Config& config);

class TranslationEngine {
 public:
  static constexpr std::size_t CACHE_MAX = 1000;
  // Memory of the cache's entries: far more than 1000 subtitle lines take, far less than
  // 1000 lines of the longest text a request may carry.
  static constexpr std::size_t CACHE_MAX_BYTES = 4 * 1024 * 1024;
  // Failures since the last success that start a cool-down.
  static constexpr int FAILURE_THRESHOLD = 2;
  static constexpr std::chrono::seconds COOLDOWN{120};

  // Detects the system proxy, creates the provider HTTP client and logs whether it
  // goes through a proxy.
  explicit TranslationEngine(const Config& config);
  // `clock` is the wall clock of the cool-downs; the system clock when empty.
  TranslationEngine(const Config& config, std::shared_ptr<Providers> providers, WallClock clock = {});

  // The translation of `text` into `target` ("" and "auto" mean "zh-CN"); "" for a
  // text that is blank. Throws TranslationFailed when no provider gives one.
  asio::awaitable<std::string> translate(std::string text, std::string target = "zh-CN",
                                         std::string source = "auto");

  // The translation that `translate` would give at once from its cache, found without
  // a coroutine and without a copy (valid until the cache next changes); nothing when
  // the text has to go to the providers.
  std::optional<std::string_view> cached(std::string_view text, std::string_view target, std::string_view source);

  // From now on, keeps the last translations it gives (at most RECENT_ANSWERS, within
  // RECENT_ANSWER_BYTES), so that recent_answer() knows them. Off until called.
  void keep_recent_answers();
  static constexpr std::size_t RECENT_ANSWERS = 64;
  static constexpr std::size_t RECENT_ANSWER_BYTES = 256 * 1024;

  // The line that this engine last gave `translation` for, from translate() or cached(),
  // when that is among its recent answers; nothing otherwise (or when it keeps none).
  std::optional<TranslatedLine> recent_answer(const std::string& translation);

  std::size_t cache_size() const { return cache_.size(); }
  std::size_t cache_bytes() const { return cache_.bytes(); }

 private:
  // The cache's key: the trimmed text, the effective target, the source.
  static std::string cache_key(std::string_view text, std::string_view target, std::string_view source);
  static void build_cache_key(std::string& key, std::string_view text, std::string_view target, std::string_view source);

  asio::awaitable<std::vector<std::string_view>> provider_chain();
  std::vector<std::string_view> without_cooling_down(const std::vector<std::string_view>& chain) const;
  void count_failure(std::string_view provider, const std::string& description);
  void note_answer(const std::string& translation, std::string_view text, std::string_view target,
                   std::string_view source);

  const Config& config_;
  std::shared_ptr<Providers> providers_;
  WallClock clock_;
  TranslationCache cache_{CACHE_MAX, CACHE_MAX_BYTES};
  std::string lookup_key_;  // the key of the last `cached` lookup, kept for its room
  std::optional<RecentAnswers> recent_answers_;
  std::map<std::string, int, std::less<>> failures_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> cooldown_until_;
};

}  // namespace ostrelo::translate
