#include "translate/translation_engine.hpp"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "core/echo.hpp"
#include "core/json_parse.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/client.hpp"
#include "platform/proxy.hpp"
#include "translate/provider_protocol.hpp"
#include "translate/script.hpp"

namespace ostrelo::translate {
namespace {

constexpr std::string_view kFreeProviders[] = {kGoogleClients5, kGoogleGtx, kMyMemory};

const log::Logger& logger() {
  static const log::Logger instance = log::get("translate");
  return instance;
}

std::shared_ptr<Providers> make_online_providers(const Config& config) {
  std::optional<platform::ProxyAddress> proxy = platform::detect_system_proxy();
  if (proxy && !http::proxy_supported(*proxy)) {
    logger()->warn("翻译引擎不支持 {} 代理: {}", proxy->scheme, proxy->display());
    proxy.reset();
  }
  if (proxy) {
    logger()->info("翻译引擎使用系统代理: {}", proxy->display());
  } else {
    logger()->info("翻译引擎未检测到代理，直连");
  }
  auto client = std::make_shared<http::HttpClient>(provider_client_options(std::move(proxy)));
  return std::make_shared<OnlineProviders>(config, std::move(client));
}

// A failure as the warning shows it: its kind, then its message.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const http::TransportError& e) {
    return fmt::format("TransportError: {}", e.what());
  } catch (const http::StatusError& e) {
    return fmt::format("HTTPStatusError: {}", e.what());
  } catch (const json_parse::ParseError& e) {
    return fmt::format("JSONDecodeError: {}", e.what());
  } catch (const ProviderError& e) {
    return fmt::format("ProviderError: {}", e.what());
  } catch (const std::exception& e) {
    return fmt::format("Error: {}", e.what());
  } catch (...) {
    return "Error: unknown failure";
  }
}

// The target a request means: "" and "auto" stand for "zh-CN".
std::string_view effective_target(std::string_view target) {
  return target.empty() || target == "auto" ? std::string_view("zh-CN") : target;
}

std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::string provider_setting(const Config& config) {
  if (config.get("translation_provider").is_null()) return "auto";
  return setting_text(config, "translation_provider");
}

TranslationEngine::TranslationEngine(const Config& config)
    : TranslationEngine(config, make_online_providers(config)) {}

TranslationEngine::TranslationEngine(const Config& config, std::shared_ptr<Providers> providers, WallClock clock)
    : config_(config), providers_(std::move(providers)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

asio::awaitable<std::string> TranslationEngine::translate(std::string text_in, std::string target,
                                                          std::string source) {
  const std::string_view trimmed = unicode::trim(text_in);
  const std::string text = trimmed.size() == text_in.size() ? std::move(text_in) : std::string(trimmed);
  if (text.empty()) co_return std::string();
  target = std::string(effective_target(target));
  const std::string key = cache_key(text, target, source);
  if (auto hit = cache_.find(key)) {
    note_answer(*hit, text, target, source);
    co_return std::move(*hit);
  }

  if (is_target_script(text, target)) {
    logger()->debug("文本已是目标语言 {}，跳过翻译: {}", echoed(target), unicode::first_code_points(text, 30));
    cache_.put(key, text);
    note_answer(text, text, target, source);
    co_return text;
  }

  const std::vector<std::string_view> chain = without_cooling_down(co_await provider_chain());
  if (chain.empty()) throw TranslationFailed("所有翻译提供商均失败: None");
  std::string last_error;
  for (const std::string_view provider : chain) {
    const auto started = std::chrono::steady_clock::now();
    std::string result;
    std::exception_ptr failure;
    try {
      result = co_await providers_->translate(provider, text, target, source);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      last_error = message_of(failure);
      count_failure(provider, describe(failure));
      continue;
    }
    if (result.empty()) {
      // Nothing to offer is no failure: the counter stays as it is.
      last_error = fmt::format("{} 返回空结果", provider);
      continue;
    }
    failures_.erase(std::string(provider));
    const std::chrono::duration<double, std::milli> cost = std::chrono::steady_clock::now() - started;
    logger()->info("[{}] {}->{} ({}ms): {} => {}", provider, echoed(source), echoed(target), std::lround(cost.count()),
                   unicode::first_code_points(text, 40), unicode::first_code_points(result, 40));
    cache_.put(key, result);
    note_answer(result, text, target, source);
    co_return result;
  }
  throw TranslationFailed("所有翻译提供商均失败: " + last_error);
}

void TranslationEngine::build_cache_key(std::string& key, std::string_view text, std::string_view target,
                                        std::string_view source) {
  key.clear();
  key.reserve(source.size() + target.size() + text.size() + 2);
  key.append(source).append(">").append(target).append(":").append(text);
}

std::string TranslationEngine::cache_key(std::string_view text, std::string_view target, std::string_view source) {
  std::string key;
  build_cache_key(key, text, target, source);
  return key;
}

std::optional<std::string_view> TranslationEngine::cached(std::string_view text, std::string_view target,
                                                          std::string_view source) {
  const std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // A hit is the most frequent request: its key is built in a buffer kept from one to
  // the next (the engine is used from the event loop only).
  build_cache_key(lookup_key_, trimmed, effective_target(target), source);
  const std::string* kept = cache_.find_kept(lookup_key_);
  // The room of a line is kept, not that of an unusually long text.
  constexpr std::size_t kKeptKeyBytes = 4096;
  if (lookup_key_.capacity() > kKeptKeyBytes) std::string().swap(lookup_key_);
  if (kept == nullptr) return std::nullopt;
  note_answer(*kept, trimmed, effective_target(target), source);
  return std::string_view(*kept);
}

void TranslationEngine::keep_recent_answers() {
  if (!recent_answers_) recent_answers_.emplace(RECENT_ANSWERS, RECENT_ANSWER_BYTES);
}

std::optional<TranslatedLine> TranslationEngine::recent_answer(const std::string& translation) {
  if (!recent_answers_) return std::nullopt;
  const TranslatedLine* line = recent_answers_->line_of(translation);
  if (line == nullptr) return std::nullopt;
  return *line;
}

void TranslationEngine::note_answer(const std::string& translation, std::string_view text, std::string_view target,
                                    std::string_view source) {
  if (recent_answers_) recent_answers_->note(translation, text, target, source);
}

// The optional providers that the setting allows and that are available now, then the
// free ones. A setting whose provider is not available does not fall back to another
// optional provider.
asio::awaitable<std::vector<std::string_view>> TranslationEngine::provider_chain() {
  const std::string setting = provider_setting(config_);
  const bool every_optional =
      setting != "local_mt" && setting != "deepl" && setting != "baidu" && setting != "free";
  std::vector<std::string_view> chain;
  if (every_optional || setting == "local_mt") {
    const bool healthy = co_await providers_->local_mt_running();
    if (healthy) chain.push_back(kLocalMt);
  }
  const bool deepl_configured = !setting_text(config_, "deepl_api_key").empty();
  const bool baidu_configured =
      !setting_text(config_, "baidu_app_id").empty() && !setting_text(config_, "baidu_app_key").empty();
  if ((every_optional || setting == "deepl") && deepl_configured) chain.push_back(kDeepl);
  if ((every_optional || setting == "baidu") && baidu_configured) chain.push_back(kBaidu);
  chain.insert(chain.end(), std::begin(kFreeProviders), std::end(kFreeProviders));
  co_return chain;
}

std::vector<std::string_view> TranslationEngine::without_cooling_down(
    const std::vector<std::string_view>& chain) const {
  const auto now = clock_();
  std::vector<std::string_view> left;
  for (const std::string_view provider : chain) {
    const auto until = cooldown_until_.find(provider);
    if (until == cooldown_until_.end() || until->second < now) left.push_back(provider);
  }
  return left;
}

// Only a translation resets the counter: after a cool-down the next failure starts
// another one at once.
void TranslationEngine::count_failure(std::string_view provider, const std::string& description) {
  const int failures = ++failures_.try_emplace(std::string(provider), 0).first->second;
  if (failures >= FAILURE_THRESHOLD) {
    cooldown_until_.insert_or_assign(std::string(provider), clock_() + COOLDOWN);
    logger()->warn("翻译提供商 {} 连续失败 {} 次，冷却 {}s", provider, failures, COOLDOWN.count());
  }
  logger()->warn("翻译提供商 {} 失败: {}", provider, description);
}

}  // namespace ostrelo::translate
