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

// A result dictionary whose "ok" is false becomes an HTTP 400 with its error as the detail.
http::Response ok_or_400(const Json& result) {
  if (!result.at("ok").get<bool>()) throw http::HttpError(400, result.at("error"));
  return http::Response::json(result);
}

// Stop and uninstall probe ports, run netstat and taskkill and delete folders: their
// work runs on the worker pool, each of them bounded in time.
asio::awaitable<http::Response> stop_engine(EngineManager& manager, std::string id) {
  auto stop = [&manager, id] { return manager.stop(id); };
  co_return http::Response::json(co_await run_blocking(std::move(stop)));
}

asio::awaitable<http::Response> uninstall_engine(EngineManager& manager, std::string id) {
  auto uninstall = [&manager, id] { return manager.uninstall(id); };
  co_return ok_or_400(co_await run_blocking(std::move(uninstall)));
}

// Setup only checks the state and starts its worker thread, so it answers on the loop.
asio::awaitable<http::Response> setup_engine(EngineManager& manager, std::string id) {
  co_return ok_or_400(manager.setup(id));
}

asio::awaitable<http::Response> restart_engine(EngineManager& manager, std::string id) {
  co_return ok_or_400(co_await manager.restart(std::move(id)));
}

const std::string& engine_id(const http::Request& request) { return request.path_params.at("engine_id"); }

}  // namespace

void register_routes(http::Router& router, EngineManager& manager) {
  // What is installed and running is the extension's to change, never a web page's.
  constexpr auto kExtension = http::Origins::extension;
  router.post(
      "/engines/{engine_id}/setup",
      [&manager](http::Request& request) { return setup_engine(manager, engine_id(request)); }, {}, kExtension);
  router.post(
      "/engines/{engine_id}/restart",
      [&manager](http::Request& request) { return restart_engine(manager, engine_id(request)); }, {}, kExtension);
  router.post(
      "/engines/{engine_id}/stop",
      [&manager](http::Request& request) { return stop_engine(manager, engine_id(request)); }, {}, kExtension);
  router.post(
      "/engines/{engine_id}/uninstall",
      [&manager](http::Request& request) { return uninstall_engine(manager, engine_id(request)); }, {},
      kExtension);
  router.get("/engines/status", [&manager](http::Request&) { return engines_status(manager); });
  router.get(
      "/engines/{engine_id}/progress",
      [&manager](http::Request& request) -> asio::awaitable<http::Response> {
        co_return engine_progress(manager, request);
      },
      {.body = nullptr, .query = progress_query_model()});
}

}  // namespace ostrelo::engines
