#include <chrono>
#include <thread>

#include "app/application.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace ostrelo::app {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("main");
  return instance;
}

std::string root_answer() {
  Json endpoints = Json::object();
  endpoints["health"] = "/health";
  endpoints["tts"] = "/api/v1/tts";
  endpoints["cache_subtitle"] = "/api/v1/cache/subtitle";
  Json root = Json::object();
  root["service"] = kServiceTitle;
  root["version"] = kServiceVersion;
  root["status"] = "running";
  root["endpoints"] = std::move(endpoints);
  return json_text::dump_compact(root);
}

// The answer of "/health". The data directory stays where it is while the service runs,
// so the answer is written once, when the route is set up.
std::string health_answer(const Config& config) {
  Json fixed = Json::object();
  fixed["status"] = "ok";
  fixed["service"] = "ostrelo-local";
  fixed["version"] = kServiceVersion;
  fixed["tts_engine"] = "edge-tts";
  fixed["network"] = true;
  std::string answer = json_text::dump_compact(fixed);
  answer.back() = ',';
  return answer + "\"cache_dir\":" + json_text::quoted(platform::path_to_utf8(config.cache_dir())) +
         ",\"translation\":true}";
}

void terminate_later(std::function<void()> terminate) {
  std::thread([terminate = std::move(terminate)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    logger()->info("收到停止请求，服务退出");
    // On Windows the termination ends the process at once, before the log's own thread
    // would write the line.
    log::flush();
    terminate();
  }).detach();
}

}  // namespace

void register_core_routes(http::Router& router, Config& config,
                          std::function<void()> terminate) {
  router.get("/", [body = root_answer()](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response{200, "application/json", body, {}};
  });
  router.get("/health", [answer = health_answer(config)](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response{200, "application/json", answer, {}};
  });
  // Requests of the extension's background worker carry no Origin and its pages carry
  // "chrome-extension://..."; web pages carry their own origin and are refused.
  router.post(
      "/api/v1/shutdown",
      [terminate](http::Request&) -> asio::awaitable<http::Response> {
        terminate_later(terminate);
        co_return http::Response::json(Json{{"ok", true}});
      },
      {}, http::Origins::chromium_extension);
}

}  // namespace ostrelo::app
