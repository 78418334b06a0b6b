#include "translate/routes.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/strand.hpp>

#include "core/async.hpp"
#include "core/echo.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/model.hpp"
#include "translate/provider_protocol.hpp"

namespace ostrelo::translate {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("translate");
  return instance;
}

std::shared_ptr<const http::Model> translate_request_model(std::size_t max_text_bytes) {
  using http::FieldType;
  auto model = std::make_shared<http::Model>();
  model->fields = {
      http::field("text", FieldType::string).at_most_bytes(max_text_bytes),
      http::field("source_lang", FieldType::string).with_default("auto"),
      http::field("target_lang", FieldType::string).with_default("zh-CN"),
  };
  return model;
}

std::shared_ptr<const http::Model> provider_request_model() {
  auto model = std::make_shared<http::Model>();
  model->fields = {http::field("provider", http::FieldType::string)};
  return model;
}

// Keeps the members of translated_answer, so a client reads both alike; here "error" holds the
// message and "text" is empty.
Json failed_answer(std::string error) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["text"] = "";
  answer["provider"] = "";
  answer["cached"] = false;
  answer["error"] = std::move(error);
  return answer;
}

// The answer of a translated line, written straight as text: it is the answer of every
// line served from the cache, the most frequent request of all.
http::Response translated_answer(std::string_view translation) {
  static constexpr std::string_view kHead = R"({"ok":true,"text":)";
  static constexpr std::string_view kTail = R"(,"provider":"engine","cached":false,"error":null})";
  std::string body;
  // The 2 is for the quotes around the translation. Escapes can make the body longer than this; it
  // then simply grows.
  body.reserve(kHead.size() + translation.size() + 2 + kTail.size());
  body.append(kHead);
  json_text::append_quoted(body, translation);
  body.append(kTail);
  return http::Response{200, "application/json", std::move(body), {}};
}

// Always answered with 200: a failed translation is "ok": false, and the extension keeps
// the line as it is.
asio::awaitable<http::Response> translate_text(TranslationEngine& engine, http::Request& request) {
  const http::ValidatedBody& body = request.body_model;
  std::string text = body.string("text");
  // Checked before the engine is asked, so a blank text reaches neither the cache nor a provider.
  if (unicode::is_blank(text)) co_return http::Response::json(failed_answer("empty text"));
  std::string target = body.string("target_lang");
  std::string source = body.string("source_lang");
  // The strings are still whole here and are moved only after a miss. A hit answers without
  // awaiting the engine.
  if (auto hit = engine.cached(text, target, source)) co_return translated_answer(*hit);
  std::string failure;
  try {
    const std::string translation = co_await engine.translate(std::move(text), std::move(target), std::move(source));
    co_return translated_answer(translation);
  } catch (const std::exception& e) {
    // Copied because what() points into the exception, which may be gone once the handler ends,
    // while the log and the answer still need the message.
    failure = e.what();
  }
  logger()->warn("翻译失败: {}", failure);
  co_return http::Response::json(failed_answer(std::move(failure)));
}

// config.json is written on the worker pool, one save after the other in the order the
// changes were made, so that the file always ends with the last setting.
asio::awaitable<void> save_config(Config& config) {
  // Static, so that every call shares one strand; a strand made per call would put no order
  // between two saves.
  static auto saves = asio::make_strand(worker_pool().get_executor());
  auto save = [&config] { config.save(); };
  co_await run_blocking_on(saves, std::move(save));
}

// Both references must stay valid while the check is awaited; `running` lives in the route's
// handler, not in this coroutine.
asio::awaitable<http::Response> get_translation_config(Config& config, const LocalEngineRunning& running) {
  const bool hy_mt_running = co_await running();
  co_return http::Response::json(translation_config_payload(config, hy_mt_running));
}

asio::awaitable<http::Response> set_translation_config(Config& config, const LocalEngineRunning& running,
                                                       const http::Request& request) {
  const std::string provider = request.body_model.string("provider");
  if (std::find(std::begin(kProviderSettings), std::end(kProviderSettings), provider) ==
      std::end(kProviderSettings)) {
    throw http::HttpError(400, "未知翻译引擎: " + echoed(provider));
  }
  config.set("translation_provider", provider);
  co_await save_config(config);
  co_return co_await get_translation_config(config, running);
}

}  // namespace

// A provider chosen by name falls back to "free" when it is not ready, not to another one: "deepl"
// without a key gives "free" even if Baidu is configured.
Json translation_config_payload(const Config& config, bool hy_mt_running) {
  const std::string setting = provider_setting(config);
  const ProviderSettings keys = ProviderSettings::read(config);
  std::string effective;
  if (setting == "local_mt") {
    effective = hy_mt_running ? "local_mt" : "free";
  } else if (setting == "deepl") {
    effective = keys.deepl_configured() ? "deepl" : "free";
  } else if (setting == "baidu") {
    effective = keys.baidu_configured() ? "baidu" : "free";
  } else if (setting == "free") {
    effective = "free";
  } else {
    // Any other setting takes the first one ready in this order. With the local engine stopped, no
    // DeepL key, and Baidu's id and key both set, the result is "baidu".
    effective = hy_mt_running                ? "local_mt"
                : keys.deepl_configured()   ? "deepl"
                : keys.baidu_configured()   ? "baidu"
                                            : "free";
  }
  Json payload = Json::object();
  payload["provider"] = setting;
  payload["effective"] = effective;
  payload["hy_mt_running"] = hy_mt_running;
  payload["deepl_configured"] = keys.deepl_configured();
  payload["baidu_configured"] = keys.baidu_configured();
  return payload;
}

void register_routes(http::Router& router, Config& config, TranslationEngine& engine,
                     LocalEngineRunning local_engine_running, std::size_t max_text_bytes) {
  router.post(
      "/api/v1/translate", [&engine](http::Request& request) { return translate_text(engine, request); },
      {.body = translate_request_model(max_text_bytes), .query = nullptr});
  router.get("/config/translation", [&config, running = local_engine_running](http::Request&) {
    return get_translation_config(config, running);
  });
  router.post(
      "/config/translation",
      [&config, running = std::move(local_engine_running)](http::Request& request) {
        return set_translation_config(config, running, request);
      },
      {.body = provider_request_model(), .query = nullptr}, http::Origins::extension);
}

}  // namespace ostrelo::translate
