#include "subtitles/routes.hpp"

#include "core/async.hpp"
#include "subtitles/models.hpp"

namespace ostrelo::subtitles {
namespace {

constexpr std::string_view kPath = "/api/v1/cache/subtitle";

asio::awaitable<http::Response> save_subtitle_cache(SubtitleCache& cache,
                                                    http::Request& request) {
  Json stored = std::move(request.body_model.json());
  std::string video_id = stored.at("video_id").get<std::string>();
  const std::size_t count = co_await cache.save(std::move(video_id), std::move(stored), request.arrival);
  co_return http::Response::json(SubtitleCacheResponse{true, count}.to_json());
}

// A stored file that is not JSON or whose cues do not fit is not caught: it is answered
// with 500 and stays on disk as it is. A long cue list is read, and its answer built, within
// the memory that the server allows the requests being answered at once.
asio::awaitable<http::Response> get_subtitle_cache(SubtitleCache& cache,
                                                   http::Request& request) {
  std::string video_id = request.query_model.at("video_id").get<std::string>();
  std::optional<Json> stored = co_await cache.load(video_id, request.body_budget);
  // A cue list can be long: its answer is built and written out on the worker pool.
  auto build_answer = [video_id = std::move(video_id), stored = std::move(stored)]() mutable {
    SubtitleCacheQueryResponse answer;
    answer.video_id = std::move(video_id);
    if (stored) answer.cues = stored_cues(std::move(*stored));
    return http::Response::json(std::move(answer).to_json());
  };
  co_return co_await run_blocking(std::move(build_answer));
}

asio::awaitable<http::Response> delete_subtitle_cache(SubtitleCache& cache,
                                                      http::Request& request) {
  const bool deleted =
      co_await cache.remove(request.query_model.at("video_id").get<std::string>(), request.arrival);
  co_return http::Response::json(Json{{"deleted", deleted}});
}

}  // namespace

void register_routes(http::Router& router, SubtitleCache& cache) {
  router.post(
      kPath, [&cache](http::Request& request) { return save_subtitle_cache(cache, request); },
      {.body = subtitle_cache_request_model(), .query = nullptr});
  router.get(
      kPath, [&cache](http::Request& request) { return get_subtitle_cache(cache, request); },
      {.body = nullptr, .query = video_id_query_model()});
  router.del(
      kPath, [&cache](http::Request& request) { return delete_subtitle_cache(cache, request); },
      {.body = nullptr, .query = video_id_query_model()});
}

}  // namespace ostrelo::subtitles
