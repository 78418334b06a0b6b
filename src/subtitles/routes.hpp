// The endpoints POST, GET and DELETE "/api/v1/cache/subtitle".
#pragma once

#include "http/router.hpp"
#include "subtitles/subtitle_cache.hpp"

namespace ostrelo::subtitles {

// `cache` must outlive the router.
void register_routes(http::Router& router, SubtitleCache& cache);

}  // namespace ostrelo::subtitles
