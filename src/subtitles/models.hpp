// The request models and answers of the subtitle cache endpoints.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "http/model.hpp"

namespace ostrelo::subtitles {

// SubtitleCueModel, one cue: "cue_id" and "text" (required strings), "start_time" and
// "end_time" (doubles or null, null by default).
std::shared_ptr<const http::Model> subtitle_cue_model();

// SubtitleCacheRequest, the body of a save: "video_id" (required), "url" and "title"
// (null by default), "language" ("en"), "source" ("youtube-dom"), "cues" ([]). Its
// validated form, members in this order, is what the video's file holds. Cue times must
// be finite (a text such as "nan" or "inf" is refused): JSON has no such number, so the
// file could not be read back.
std::shared_ptr<const http::Model> subtitle_cache_request_model();

// The required query parameter "video_id" of a read or a removal.
std::shared_ptr<const http::Model> video_id_query_model();

// The cues of a stored file taken through SubtitleCueModel: exactly the four members,
// times as doubles, [] when the file has no "cues". Throws when they do not fit. Takes
// the values of `stored` rather than copying them.
Json stored_cues(Json stored);

// SubtitleCacheResponse, the answer of a save.
struct SubtitleCacheResponse {
  bool saved = false;
  std::size_t count = 0;

  Json to_json() const;
};

// SubtitleCacheQueryResponse, the answer of a read.
struct SubtitleCacheQueryResponse {
  std::string video_id;
  Json cues = Json::array();

  Json to_json() const&;
  Json to_json() &&;  // takes the cues rather than copying them
};

}  // namespace ostrelo::subtitles
