#include "subtitles/routes.hpp"

#include "subtitles/models.hpp"

namespace ostrelo::subtitles {
namespace {

constexpr std::string_view kPath = "/api/v1/cache/subtitle";

asio::awaitable<http::Response> save_subtitle_cache(SubtitleCache& cache,
                                                    http::Request& request) {
  Json stored = std::move(request.body_model);
  require_finite_times(stored);
  std::string video_id = stored.at("video_id").get<std::string>();
  const std::size_t count = co_await cache.save(std::move(video_id), std::move(stored));
  co_return http::Response::json(SubtitleCacheResponse{true, count}.to_json());
}

// A stored file that is not JSON or whose cues do not fit is not caught: it is answered
// with 500 and stays on disk as it is.
asio::awaitable<http::Response> get_subtitle_cache(SubtitleCache& cache,
                                                   http::Request& request) {
  SubtitleCacheQueryResponse answer;
  answer.video_id = request.query_model.at("video_id").get<std::string>();
  if (std::optional<Json> stored = co_await cache.load(answer.video_id)) {
    answer.cues = stored_cues(*stored);
  }
  co_return http::Response::json(answer.to_json());
}

asio::awaitable<http::Response> delete_subtitle_cache(SubtitleCache& cache,
                                                      http::Request& request) {
  const bool deleted =
      co_await cache.remove(request.query_model.at("video_id").get<std::string>());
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
