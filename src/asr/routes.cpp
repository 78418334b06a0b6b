/*
 * Maps three HTTP endpoints onto the speech manager. Status is answered directly, while loading
 * and transcribing are packed into closures that run_blocking executes as the coroutine awaits
 * them. The manager's result dictionary becomes the JSON answer as it is. The request models built
 * at registration give each body field a default, so the handlers read fields without testing for
 * absence.
 */
#include "asr/routes.hpp"

#include <memory>

#include "core/async.hpp"

namespace ostrelo::asr {
namespace {

std::shared_ptr<const http::Model> model_request_model() {
  auto model = std::make_shared<http::Model>();
  model->fields.push_back(
      http::field("size", http::FieldType::string).with_default(std::string(DEFAULT_SIZE)));
  return model;
}

std::shared_ptr<const http::Model> transcribe_request_model() {
  auto model = std::make_shared<http::Model>();
  model->fields.push_back(http::field("audio_base64", http::FieldType::string).with_default(""));
  // A missing language and an explicit null both arrive as null, which the handler turns into an
  // empty optional.
  model->fields.push_back(
      http::field("language", http::FieldType::string).or_null().with_default(nullptr));
  return model;
}

// Status comes from memory and is answered on the event loop.
asio::awaitable<http::Response> asr_status(const ASRManager& manager) {
  co_return http::Response::json(manager.status());
}

// Loading can take minutes (a first download): it runs on the worker pool.
asio::awaitable<http::Response> asr_download_model(ASRManager& manager, http::Request& request) {
  // The closure owns its copy of the size and shares only the manager by reference.
  auto load = [&manager, size = request.body_model.string("size")] {
    return manager.ensure_model(size);
  };
  co_return http::Response::json(co_await run_blocking(std::move(load)));
}

asio::awaitable<http::Response> asr_transcribe(ASRManager& manager, http::Request& request) {
  Json& body = request.body_model.json();
  std::optional<std::string> language;
  if (body.at("language").is_string()) language = body.at("language").get<std::string>();
  // The base64 text is moved out of the body instead of copied, as a clip can be large; the body's
  // "audio_base64" must not be read after this. The default "" keeps the field a string, which
  // get_ref requires.
  auto work = [&manager, audio = std::move(body.at("audio_base64").get_ref<std::string&>()),
               language = std::move(language)] { return manager.transcribe(audio, language); };
  co_return http::Response::json(co_await run_blocking(std::move(work)));
}

}  // namespace

void register_routes(http::Router& router, ASRManager& manager) {
  router.get("/api/v1/asr/status",
             [&manager](http::Request&) { return asr_status(manager); });
  router.post(
      "/api/v1/asr/model",
      [&manager](http::Request& request) { return asr_download_model(manager, request); },
      {.body = model_request_model(), .query = nullptr}, http::Origins::extension);
  router.post(
      "/api/v1/asr/transcribe",
      [&manager](http::Request& request) { return asr_transcribe(manager, request); },
      {.body = transcribe_request_model(), .query = nullptr});
}

}  // namespace ostrelo::asr
