#include "engines/routes.hpp"

#include <memory>

#include "core/async.hpp"
#include "http/model.hpp"

namespace ostrelo::engines {
namespace {

std::shared_ptr<const http::Model> progress_query_model() {
  auto model = std::make_shared<http::Model>();
  model->fields = {http::field("limit", http::FieldType::integer).with_default(50)};
  return model;
}

// Each engine's probe may take up to 2 s, so the status is gathered on the worker pool.
asio::awaitable<http::Response> engines_status(EngineManager& manager) {
  auto collect = [&manager] { return manager.status_all(); };
  co_return http::Response::json(co_await run_blocking(std::move(collect)));
}

// Reads memory only, so it answers on the event loop.
http::Response engine_progress(const EngineManager& manager, const http::Request& request) {
  const std::string& id = request.path_params.at("engine_id");
  const auto limit = request.query_model.at("limit").get<long long>();
  Json answer = Json::object();
  answer["id"] = id;
  answer["lines"] = manager.progress_lines(id, limit);
  return http::Response::json(answer);
}

}  // namespace

void register_routes(http::Router& router, EngineManager& manager) {
  router.get("/engines/status", [&manager](http::Request&) { return engines_status(manager); });
  router.get(
      "/engines/{engine_id}/progress",
      [&manager](http::Request& request) -> asio::awaitable<http::Response> {
        co_return engine_progress(manager, request);
      },
      {.body = nullptr, .query = progress_query_model()});
}

}  // namespace ostrelo::engines
