/*
 * Checks how a translation engine orders its providers, skips failing ones and caches lines, with
 * no network and no real waiting. A scripted set of providers answers from a table of outcomes and
 * records what it was sent; the engine's clock is a field that tests move by hand. Tests change
 * the config, the outcomes and the time after the engine is built, so it has to consult them anew
 * for each translation. The recorded calls are the main evidence: a cache hit or a cool-down shows
 * as a call that was not made.
 */
#include "translate/translation_engine.hpp"

#include <gtest/gtest.h>

#include <map>

#include "memory_watch.hpp"
#include "test_support.hpp"
#include "translate/provider_protocol.hpp"
#include "translate/translation_cache.hpp"

namespace ostrelo::translate {
namespace {

using namespace testing_support;
using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

// What a scripted provider does with every line: translate it to a fixed text, give an
// empty result, or fail with a message.
struct Outcome {
  enum class Kind { text, empty, failure };
  Kind kind = Kind::empty;
  std::string value;

  static Outcome text(std::string value) { return {Kind::text, std::move(value)}; }
  static Outcome empty() { return {Kind::empty, {}}; }
  static Outcome failure(std::string message) { return {Kind::failure, std::move(message)}; }
};

class ScriptedProviders final : public Providers {
 public:
  bool local_healthy = false;
  int probes = 0;
  Calls calls;
  std::vector<std::array<std::string, 3>> arguments;  // text, target, source
  // The transparent comparison lets find() take the provider's string_view without building a
  // string first.
  std::map<std::string, Outcome, std::less<>> outcomes;  // missing: empty result

  // Counts each question, so a test can tell "not asked" from "asked and not running".
  asio::awaitable<bool> local_mt_running() override {
    ++probes;
    co_return local_healthy;
  }

  asio::awaitable<std::string> translate(std::string_view provider, std::string text, std::string target,
                                         std::string source) override {
    // Recorded before the outcome is looked up, so that failed and empty attempts appear in the
    // call list too.
    calls.emplace_back(provider);
    arguments.push_back({text, target, source});
    const auto found = outcomes.find(provider);
    const Outcome outcome = found == outcomes.end() ? Outcome::empty() : found->second;
    // Thrown inside the coroutine, so it reaches the engine where it awaits the result.
    if (outcome.kind == Outcome::Kind::failure) throw ProviderError(outcome.value);
    co_return outcome.value;
  }
};

// The order matters: chains are compared element by element, and the last name here is the one
// whose result ends up in the message when everything fails.
const Calls kFree = {"google_clients5", "google_gtx", "mymemory"};

// Puts the optional providers ahead of the free ones: {"baidu"} becomes baidu, google_clients5,
// google_gtx, mymemory.
Calls then_free(Calls optional) {
  optional.insert(optional.end(), kFree.begin(), kFree.end());
  return optional;
}

class TranslationEngineTest : public testing::Test {
 protected:
  TempDataDir data;
  Config config;
  LogCapture log;
  std::shared_ptr<ScriptedProviders> providers = std::make_shared<ScriptedProviders>();
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'700'000'000s);
  // Declared last because its initialiser uses config and providers, and so that it is destroyed
  // before them. The lambda reads the fixture's own field, so `now += 119s` in a test is what the
  // engine sees at its next look at the clock.
  TranslationEngine engine{config, providers, [this] { return now; }};

  std::string translate(const std::string& text, const std::string& target = "zh-CN",
                        const std::string& source = "auto") {
    return run_to_completion(engine.translate(text, target, source));
  }
  // The failure's message of a translation that must fail.
  std::string failure(const std::string& text, const std::string& target = "zh-CN") {
    try {
      const std::string result = translate(text, target);
      // ADD_FAILURE records the failure and goes on; FAIL would not compile here, as it returns
      // from a void function. Exceptions of other types pass through and fail the test.
      ADD_FAILURE() << "translated to " << result;
    } catch (const TranslationFailed& e) {
      return e.what();
    }
    return {};
  }
  std::vector<std::string> warnings() const { return log.messages("WARNING"); }
};

TEST_F(TranslationEngineTest, BlankTextIsEmptyAndCallsNothing) {
  // The ideographic space U+3000 counts as blank, like the ASCII space and tab.
  EXPECT_EQ(translate(" \t\u3000"), "");
  EXPECT_EQ(providers->probes, 0);
  EXPECT_TRUE(providers->calls.empty());
  EXPECT_EQ(engine.cache_size(), 0u);
}

TEST_F(TranslationEngineTest, TargetsAndSourcesMakeTheCacheKey) {
  providers->outcomes["google_clients5"] = Outcome::text("你好");
  // The text is trimmed, and an empty or "auto" target becomes zh-CN, so these three calls share
  // one key and only the first reaches a provider.
  EXPECT_EQ(translate("  Hello  ", ""), "你好");
  EXPECT_EQ(translate("Hello", "auto"), "你好");
  EXPECT_EQ(translate("Hello", "zh-CN"), "你好");
  EXPECT_EQ(providers->calls, Calls{"google_clients5"});
  // The provider gets the normalised values, not the caller's: trimmed text and the resolved
  // target.
  EXPECT_EQ(providers->arguments.at(0), (std::array<std::string, 3>{"Hello", "zh-CN", "auto"}));

  EXPECT_EQ(translate("Hello", "zh-CN", "en"), "你好");
  // Unlike an empty target, an empty source is not folded into "auto": it makes a third key and a
  // third call.
  EXPECT_EQ(translate("Hello", "zh-CN", ""), "你好");
  EXPECT_EQ(providers->calls.size(), 3u);
  EXPECT_EQ(engine.cache_size(), 3u);
}

TEST_F(TranslationEngineTest, CachedGivesWhatTranslateKeptUnderTheSameKey) {
  providers->outcomes["google_clients5"] = Outcome::text("你好");
  EXPECT_EQ(engine.cached("Hello", "zh-CN", "auto"), std::nullopt);
  EXPECT_EQ(translate("Hello", "zh-CN", "auto"), "你好");
  EXPECT_EQ(engine.cached(" Hello\n", "", "auto"), "你好");
  EXPECT_EQ(engine.cached("Hello", "auto", "auto"), "你好");
  EXPECT_EQ(engine.cached("Hello", "zh-CN", "en"), std::nullopt);
  EXPECT_EQ(engine.cached("Hello", "ja", "auto"), std::nullopt);
  // A blank text has no cached translation, although translate() answers it with an empty string.
  EXPECT_EQ(engine.cached(" \t", "zh-CN", "auto"), std::nullopt);
  // The key of one lookup leaves nothing behind for the next, shorter or longer one.
  EXPECT_EQ(engine.cached("Hello there, a longer line", "zh-CN", "auto"), std::nullopt);
  EXPECT_EQ(engine.cached("Hell", "zh-CN", "auto"), std::nullopt);
  EXPECT_EQ(engine.cached(std::string(10'000, 'x'), "zh-CN", "auto"), std::nullopt);
  EXPECT_EQ(engine.cached("Hello", "zh-CN", "auto"), "你好");
  EXPECT_EQ(providers->calls.size(), 1u);
}

TEST_F(TranslationEngineTest, ALineInTheTargetsScriptComesBackUnchangedAndIsCached) {
  EXPECT_EQ(translate("你好世界 OK"), "你好世界 OK");
  // Four of the nine letters are katakana, so the script need not have the majority for a line to
  // count as already translated.
  EXPECT_EQ(translate("Hello カタカナ", "ja"), "Hello カタカナ");
  EXPECT_TRUE(providers->calls.empty());
  EXPECT_EQ(engine.cache_size(), 2u);
}

TEST_F(TranslationEngineTest, TheFirstTranslationEndsTheChainAndIsLogged) {
  providers->outcomes["google_clients5"] = Outcome::failure("blocked");
  // Both texts are longer than the 40 characters the log shows of each, while the caller still
  // gets all 45.
  providers->outcomes["google_gtx"] = Outcome::text(std::string(45, 'y'));
  const std::string text(50, 'x');

  EXPECT_EQ(translate(text, "en", "de"), std::string(45, 'y'));

  EXPECT_EQ(providers->calls, (Calls{"google_clients5", "google_gtx"}));
  const auto infos = log.messages("INFO");
  ASSERT_FALSE(infos.empty());
  const std::string& line = infos.back();
  EXPECT_TRUE(line.starts_with("[google_gtx] de->en (")) << line;
  // The elapsed time between "(" and "ms)" is left unchecked, since it varies from run to run.
  EXPECT_TRUE(line.ends_with("ms): " + std::string(40, 'x') + " => " + std::string(40, 'y'))) << line;
  EXPECT_EQ(warnings(), std::vector<std::string>{"翻译提供商 google_clients5 失败: ProviderError: blocked"});
}

TEST_F(TranslationEngineTest, WithoutATranslationTheLastFailureOrEmptyResultIsReported) {
  providers->outcomes["google_clients5"] = Outcome::failure("blocked");
  // google_clients5 failed, but the two after it gave empty results; the later outcome replaces
  // the earlier one in the message.
  EXPECT_EQ(failure("Hello"), "所有翻译提供商均失败: mymemory 返回空结果");
  providers->outcomes["mymemory"] = Outcome::failure("mymemory status=403");
  EXPECT_EQ(failure("Hello"), "所有翻译提供商均失败: mymemory status=403");
  // A failed line is not cached.
  EXPECT_EQ(engine.cache_size(), 0u);
}

// One row of the table: the settings, then the calls and probes they must lead to. The name
// becomes part of the test's name, so it keeps to letters, digits and underscores.
struct ChainCase {
  std::string name;
  std::string setting;  // "" leaves translation_provider absent
  std::string deepl_key;
  std::string baidu_id;
  std::string baidu_key;
  bool local_healthy;
  Calls chain;
  int probes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChainCase.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ProviderChain : public TranslationEngineTest, public testing::WithParamInterface<ChainCase> {};

TEST_P(ProviderChain, FollowsTheSettingTheKeysAndTheLocalServer) {
  const auto& c = GetParam();
  if (c.setting.empty()) {
    config.set("translation_provider", nullptr);
  } else {
    config.set("translation_provider", c.setting);
  }
  config.set("deepl_api_key", c.deepl_key);
  config.set("baidu_app_id", c.baidu_id);
  config.set("baidu_app_key", c.baidu_key);
  providers->local_healthy = c.local_healthy;

  // With no outcomes scripted every provider gives an empty result, which drives the engine to the
  // end of the chain and so reveals all of it.
  EXPECT_EQ(failure("Hello"), "所有翻译提供商均失败: mymemory 返回空结果");
  EXPECT_EQ(providers->calls, c.chain);
  // The local server is asked once when the setting allows it and not at all otherwise:
  // "deepl_with_key" has a healthy server and still expects 0.
  EXPECT_EQ(providers->probes, c.probes);
}

// A named provider that cannot be used gives way to the free ones alone, not to the other optional
// ones: "local_stopped" has keys for deepl and baidu, yet expects just the three free calls. Only
// "auto", or a value treated as such, combines the optional ones.
INSTANTIATE_TEST_SUITE_P(
    Table, ProviderChain,
    testing::Values(
        ChainCase{"auto_everything", "auto", "k", "id", "key", true, then_free({"local_mt", "deepl", "baidu"}), 1},
        ChainCase{"auto_nothing_available", "auto", "", "id", "", false, kFree, 1},
        ChainCase{"absent_setting_is_auto", "", "k", "", "", true, then_free({"local_mt", "deepl"}), 1},
        ChainCase{"unlisted_value_is_auto", "Auto", "", "id", "key", false, then_free({"baidu"}), 1},
        ChainCase{"local_healthy", "local_mt", "k", "id", "key", true, then_free({"local_mt"}), 1},
        ChainCase{"local_stopped", "local_mt", "k", "id", "key", false, kFree, 1},
        ChainCase{"deepl_with_key", "deepl", "k", "id", "key", true, then_free({"deepl"}), 0},
        ChainCase{"deepl_without_key_no_fallback", "deepl", "", "id", "key", true, kFree, 0},
        ChainCase{"baidu_with_keys", "baidu", "k", "id", "key", true, then_free({"baidu"}), 0},
        ChainCase{"baidu_half_configured", "baidu", "k", "id", "", true, kFree, 0},
        ChainCase{"free", "free", "k", "id", "key", true, kFree, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(TranslationEngineTest, TwoFailuresCoolAProviderDownFor120Seconds) {
  config.set("translation_provider", "free");
  providers->outcomes["google_clients5"] = Outcome::failure("boom");
  providers->outcomes["google_gtx"] = Outcome::text("好");
  const std::string failed = "翻译提供商 google_clients5 失败: ProviderError: boom";

  // Each step translates a new text; a repeated one would come from the cache and call no
  // provider.
  EXPECT_EQ(translate("one"), "好");
  EXPECT_EQ(warnings(), std::vector<std::string>{failed});
  EXPECT_EQ(translate("two"), "好");
  // The second failure logs the cool-down before the failure itself.
  EXPECT_EQ(warnings(), (std::vector<std::string>{failed, "翻译提供商 google_clients5 连续失败 2 次，冷却 120s", failed}));

  now += 119s;
  EXPECT_EQ(translate("three"), "好");
  // At 119 s google_clients5 is still skipped, so "three" adds a single call, the fifth.
  EXPECT_EQ(providers->calls, (Calls{"google_clients5", "google_gtx", "google_clients5", "google_gtx", "google_gtx"}));

  // The end of the cool-down does not reset the counter: the next failure starts another.
  now += 2s;
  EXPECT_EQ(translate("four"), "好");
  // At 121 s it is tried again and fails, then google_gtx answers: 5 + 2 = 7.
  EXPECT_EQ(providers->calls.size(), 7u);
  const auto all = warnings();
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"翻译提供商 google_clients5 连续失败 3 次，冷却 120s", failed}));
}

TEST_F(TranslationEngineTest, ATranslationResetsTheFailureCounter) {
  config.set("translation_provider", "free");
  providers->outcomes["google_clients5"] = Outcome::failure("boom");
  providers->outcomes["google_gtx"] = Outcome::text("好");
  translate("one");
  providers->outcomes["google_clients5"] = Outcome::text("好");
  translate("two");
  providers->outcomes["google_clients5"] = Outcome::failure("boom");
  // The first failure since the success. Had the counter kept its earlier 1, this would start the
  // cool-down and "four" would already skip google_clients5.
  translate("three");
  translate("four");  // the second failure since the success
  translate("five");
  EXPECT_EQ(providers->calls, (Calls{"google_clients5", "google_gtx", "google_clients5", "google_clients5",
                                     "google_gtx", "google_clients5", "google_gtx", "google_gtx"}));
}

TEST_F(TranslationEngineTest, EmptyResultsNeverCoolDown) {
  config.set("translation_provider", "free");
  providers->outcomes["mymemory"] = Outcome::text("好");
  for (const char* line : {"a", "b", "c", "d", "e"}) EXPECT_EQ(translate(line), "好");
  // Five lines through three providers: google_clients5 and google_gtx are still asked at the
  // fifth, after four empty results in a row.
  EXPECT_EQ(providers->calls.size(), 15u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TranslationEngineTest, WithEveryProviderCoolingDownNothingIsSent) {
  config.set("translation_provider", "free");
  for (const auto& provider : kFree) providers->outcomes[provider] = Outcome::failure(provider + " down");
  EXPECT_EQ(failure("one"), "所有翻译提供商均失败: mymemory down");
  EXPECT_EQ(failure("two"), "所有翻译提供商均失败: mymemory down");
  const auto sent = providers->calls.size();

  // Two failures each have put all three on cool-down. With nothing tried there is no last error,
  // and the message ends in "None".
  EXPECT_EQ(failure("three"), "所有翻译提供商均失败: None");
  now += 60s;
  EXPECT_EQ(failure("four"), "所有翻译提供商均失败: None");
  EXPECT_EQ(providers->calls.size(), sent);
}

TEST_F(TranslationEngineTest, TheCacheKeepsTheThousandMostRecentlyUsedLines) {
  providers->outcomes["google_clients5"] = Outcome::text("好");
  translate("hot line");
  for (int n = 0; n < 1001; ++n) {
    translate("line " + std::to_string(n));
    // Each hit makes the hot line recent again; at most 100 new lines pass between two uses, far
    // fewer than the cache holds.
    if (n % 100 == 0) translate("hot line");
  }
  EXPECT_EQ(engine.cache_size(), TranslationEngine::CACHE_MAX);
  const auto sent = providers->calls.size();
  // 1,001 numbered lines and the hot line once: its repeats were all answered from the cache.
  EXPECT_EQ(sent, 1002u);

  translate("hot line");
  translate("line 1000");
  EXPECT_EQ(providers->calls.size(), sent);
  translate("line 0");  // the least recently used went first
  EXPECT_EQ(providers->calls.size(), sent + 1);
}

// Lines already in the target's script need no provider and are cached whole: the budget
// of bytes, not the count, is what bounds them.
TEST_F(TranslationEngineTest, LongLinesInTheTargetsScriptStayWithinTheCachesBytes) {
  // Builds a distinct line of at most `bytes` bytes from 3-byte characters. For n = 0 and 65,536
  // the prefix "0:" takes 2 bytes and 21,844 characters follow, 65,534 in all.
  const auto line = [](int n, std::size_t bytes) {
    std::string text = std::to_string(n) + ":";
    while (text.size() + 3 <= bytes) text += "\u5b57";
    return text;
  };
  for (int n = 0; n < 40; ++n) EXPECT_EQ(translate(line(n, 64 * 1024)), line(n, 64 * 1024));
  EXPECT_LE(engine.cache_bytes(), TranslationEngine::CACHE_MAX_BYTES);
  // An entry holds its text twice as key and once as value, about 192 KiB here, so a full cache
  // falls short of the budget by less than 200 KiB.
  EXPECT_GT(engine.cache_bytes(), TranslationEngine::CACHE_MAX_BYTES - 200 * 1024);
  EXPECT_LT(engine.cache_size(), 40u);
  EXPECT_TRUE(engine.cached(line(39, 64 * 1024), "zh-CN", "auto"));
  EXPECT_FALSE(engine.cached(line(0, 64 * 1024), "zh-CN", "auto"));

  // A line larger than the whole budget is answered but not kept, and pushes nothing out.
  const std::size_t bytes = engine.cache_bytes();
  EXPECT_EQ(translate(line(40, 5 * 1024 * 1024)).size(), line(40, 5 * 1024 * 1024).size());
  EXPECT_EQ(engine.cache_bytes(), bytes);
  EXPECT_TRUE(engine.cached(line(39, 64 * 1024), "zh-CN", "auto"));
  EXPECT_TRUE(providers->calls.empty());
}

// What the cache counts follows every copy it keeps of an entry: filled with long keys
// (which the order and the index each hold), the heap it holds stays within its budget.
TEST(TranslationCacheMemory, WhatItHoldsStaysWithinItsBudget) {
  if (!HeapWatch::available()) GTEST_SKIP() << "the heap is watched through the address sanitizer";
  constexpr std::size_t kBudget = 1 << 20;
  // Both figures are taken while the cache is alive but checked after the block, so that the
  // assertions' own allocations stay out of the measurement.
  std::int64_t held = 0;
  std::size_t counted = 0;
  {
    HeapWatch watch;
    // The limit on entries is far above the 1,000 put in, so only the budget of bytes can push any
    // out. With two copies of a 4,000-byte key each, they would need about 8 MB.
    TranslationCache cache(100'000, kBudget);
    for (int n = 0; n < 1'000; ++n) cache.put(std::to_string(n) + std::string(4'000, 'k'), "译文");
    held = HeapWatch::held();
    counted = cache.bytes();
  }
  // Shows that the cache really filled up, to within little more than one entry; otherwise the
  // check below would pass for a nearly empty one.
  EXPECT_GT(counted, kBudget - 10'000);
  EXPECT_LE(held, static_cast<std::int64_t>(kBudget)) << "counted " << counted;
}

}  // namespace
}  // namespace ostrelo::translate
