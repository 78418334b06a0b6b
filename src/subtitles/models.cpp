#include "subtitles/models.hpp"

#include <cmath>
#include <stdexcept>

#include "core/json_text.hpp"
#include "http/message.hpp"

namespace ostrelo::subtitles {
namespace {

using http::FieldType;
using http::field;

std::shared_ptr<const http::Model> make_model(std::vector<http::Field> fields) {
  return std::make_shared<const http::Model>(http::Model{std::move(fields)});
}

// A stored file seen as a list of cues; every other member is ignored.
std::shared_ptr<const http::Model> stored_cues_model() {
  static const auto model = make_model(
      {http::list_field("cues", subtitle_cue_model()).with_default(Json::array())});
  return model;
}

}  // namespace

std::shared_ptr<const http::Model> subtitle_cue_model() {
  static const auto model = make_model({
      field("cue_id", FieldType::string),
      field("text", FieldType::string),
      field("start_time", FieldType::number).or_null().finite_only().with_default(nullptr),
      field("end_time", FieldType::number).or_null().finite_only().with_default(nullptr),
  });
  return model;
}

std::shared_ptr<const http::Model> subtitle_cache_request_model() {
  static const auto model = make_model({
      field("video_id", FieldType::string),
      field("url", FieldType::string).or_null().with_default(nullptr),
      field("title", FieldType::string).or_null().with_default(nullptr),
      field("language", FieldType::string).with_default("en"),
      field("source", FieldType::string).with_default("youtube-dom"),
      http::list_field("cues", subtitle_cue_model()).with_default(Json::array()),
  });
  return model;
}


std::shared_ptr<const http::Model> video_id_query_model() {
  static const auto model = make_model({field("video_id", FieldType::string)});
  return model;
}

Json stored_cues(Json stored) {
  try {
    return std::move(http::validate_json(*stored_cues_model(), std::move(stored), Json::array())["cues"]);
  } catch (const http::ValidationError& invalid) {
    const Json& first = invalid.errors().at(0);
    const std::string where =
        first["loc"].empty() ? "" : " at " + json_text::dump_compact(first["loc"]);
    throw std::runtime_error("stored subtitles do not fit the cue model" + where + ": " +
                             first["msg"].get<std::string>());
  }
}

Json SubtitleCacheResponse::to_json() const {
  Json answer = Json::object();
  answer["saved"] = saved;
  answer["count"] = count;
  return answer;
}

Json SubtitleCacheQueryResponse::to_json() const& {
  Json answer = Json::object();
  answer["video_id"] = video_id;
  answer["cues"] = cues;
  return answer;
}

Json SubtitleCacheQueryResponse::to_json() && {
  Json answer = Json::object();
  answer["video_id"] = std::move(video_id);
  answer["cues"] = std::move(cues);
  return answer;
}

}  // namespace ostrelo::subtitles
