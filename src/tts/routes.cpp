#include "tts/routes.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/unicode.hpp"
#include "http/model.hpp"

namespace ostrelo::tts {
namespace {

// Every field but text has a default, so a body of just {"text": "..."} passes with rate 1.0 and
// pitch 0. The names and types here must agree with what TTSRequest::from reads.
std::shared_ptr<const http::Model> tts_request_model() {
  using http::FieldType;
  auto model = std::make_shared<http::Model>();
  model->fields = {
      http::field("text", FieldType::string),
      http::field("voice", FieldType::string).with_default("en-US-AriaNeural"),
      http::field("rate", FieldType::number).with_default(1.0),
      http::field("pitch", FieldType::integer).with_default(0),
      http::field("volume", FieldType::integer).with_default(0),
      http::field("format", FieldType::string).with_default("mp3"),
      http::field("video_id", FieldType::string).or_null().with_default(nullptr),
      http::field("cue_id", FieldType::string).or_null().with_default(nullptr),
      http::field("use_cache", FieldType::boolean).with_default(true),
  };
  return model;
}

// The validated body, in the types the engine and the cache take.
struct TTSRequest {
  SpeechLine line;
  std::optional<std::string> video_id;  // nothing when absent or null
  std::optional<std::string> cue_id;    // nothing when absent or null
  bool use_cache;

  static TTSRequest from(const http::ValidatedBody& body) {
    return TTSRequest{SpeechLine{body.string("text"), body.string("voice"), body.number("rate"),
                                 body.integer("pitch"), body.integer("volume")},
                      body.optional_string("video_id"),
                      body.optional_string("cue_id"),
                      body.boolean("use_cache")};
  }

  std::string_view echoed_cue_id() const { return cue_id ? std::string_view(*cue_id) : std::string_view(); }
};

Json error_object(std::string_view code, std::string_view message) {
  Json error = Json::object();
  error["error_code"] = code;
  error["message"] = message;
  return error;
}

Json error_object(std::string_view code, std::string_view message, std::string_view detail) {
  Json error = error_object(code, message);
  error["detail"] = detail;
  return error;
}

// The documented answer to a failed synthesis; the code is looked for anywhere in the text.
http::HttpError synthesis_failure(const TtsRuntimeError& failure) {
  // The order of the searches decides: a text that holds both codes answers 502, as the network
  // code is looked for first. The engine puts that code in front of the last attempt's error, so
  // running out of attempts ends here as 502. A text with neither code falls through to 500.
  const std::string_view text = failure.what();
  if (text.find("EDGE_TTS_NETWORK_ERROR") != std::string_view::npos) {
    return http::HttpError(502,
                           error_object("EDGE_TTS_NETWORK_ERROR", "edge-tts 网络请求失败", text));
  }
  if (text.find("EDGE_TTS_TIMEOUT") != std::string_view::npos) {
    return http::HttpError(504, error_object("EDGE_TTS_TIMEOUT", "edge-tts 合成超时", text));
  }
  return http::HttpError(500, error_object("EDGE_TTS_UNKNOWN_ERROR", "TTS 合成未知错误", text));
}

// A failure of the engine as the documented answer; any other failure leaves as it is.
[[noreturn]] void answer_synthesis_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TtsArgumentError& refused) {
    throw http::HttpError(400, error_object("EDGE_TTS_EMPTY_TEXT", refused.what()));
  } catch (const TtsRuntimeError& failed) {
    throw synthesis_failure(failed);
  }
}

asio::awaitable<std::string> synthesize_or_refuse(TTSEngine& engine, const TTSRequest& request) {
  std::exception_ptr failure;
  try {
    const SpeechLine& line = request.line;
    co_return co_await engine.synthesize(line.text, line.voice, line.rate, line.pitch, line.volume);
  } catch (...) {
    failure = std::current_exception();
  }
  answer_synthesis_failure(failure);
}

// The body is left to the caller, because a hit shares the cached bytes while a miss moves its own
// string in.
http::Response audio_answer(bool from_cache, std::string_view cue_id) {
  http::Response response;
  response.content_type = "audio/mpeg";
  response.headers.emplace_back("X-Cache", from_cache ? "hit" : "miss");
  response.headers.emplace_back("X-Cue-Id", cue_id_header_value(cue_id));
  return response;
}

bool caching_allowed(const Config& config, const TTSRequest& request) {
  return request.use_cache && config.cache_tts_audio();
}

// A request whose line may be in the making for another request (or ahead of time) joins
// that work; one for a line nobody makes starts it.
asio::awaitable<http::Response> shared_answer(SharedSyntheses& syntheses, const SpeechOptions& options,
                                              const TTSRequest& request, bool caching) {
  std::exception_ptr failure;
  try {
    if (!caching) {
      std::string audio = co_await syntheses.synthesize_uncached(request.line);
      http::Response synthesized = audio_answer(false, request.echoed_cue_id());
      synthesized.body = std::move(audio);
      co_return synthesized;
    }
    if (options.line_asked && request.video_id && request.cue_id) {
      options.line_asked(AskedLine{request.line, *request.video_id, *request.cue_id});
    }
    SharedAudio audio = co_await syntheses.audio_for(request.line);
    http::Response answer = audio_answer(audio.from_cache, request.echoed_cue_id());
    answer.shared_body = std::move(audio.bytes);
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }
  answer_synthesis_failure(failure);
}

asio::awaitable<http::Response> tts_synthesize(Config& config, TTSEngine& engine, AudioCache& cache,
                                               const SpeechOptions& options, const http::Request& http_request) {
  const TTSRequest request = TTSRequest::from(http_request.body_model);
  if (unicode::is_blank(request.line.text)) {
    throw http::HttpError(400, error_object("EDGE_TTS_EMPTY_TEXT", "文本内容不能为空"));
  }
  if (options.syntheses != nullptr) {
    co_return co_await shared_answer(*options.syntheses, options, request, caching_allowed(config, request));
  }
  const std::string key = request.line.cache_key();
  if (caching_allowed(config, request)) {
    // An empty file is no entry: synthesis goes on and writes it again.
    auto cached = cache.get_kept(key);
    if (!cached) cached = co_await cache.get(key);
    if (cached && !cached->empty()) {
      http::Response hit = audio_answer(true, request.echoed_cue_id());
      hit.shared_body = std::move(cached);
      co_return hit;
    }
  }
  std::string audio = co_await synthesize_or_refuse(engine, request);
  if (caching_allowed(config, request)) co_await cache.put_or_log(key, audio);
  http::Response synthesized = audio_answer(false, request.echoed_cue_id());
  synthesized.body = std::move(audio);
  co_return synthesized;
}

// Printable ASCII without blanks at its ends goes as it is. "%" never does: the header
// would then decode to another id.
bool carried_as_is(std::string_view value) {
  // Bytes of a multi-byte character fail whether char is signed or not: they are either negative
  // or above 0x7E.
  const auto printable = [](char c) { return c >= 0x20 && c <= 0x7E && c != '%'; };
  return std::all_of(value.begin(), value.end(), printable) &&
         (value.empty() || (value.front() != ' ' && value.back() != ' '));
}

}  // namespace

// "cue 7" stays as it is, while "50%" becomes "50%25" and " a" becomes "%20a". An empty id gives
// an empty value.
std::string cue_id_header_value(std::string_view cue_id) {
  if (carried_as_is(cue_id)) return std::string(cue_id);
  return boost::urls::encode(cue_id, boost::urls::unreserved_chars);
}

void register_tts_routes(http::Router& router, Config& config, TTSEngine& engine,
                         AudioCache& cache, SpeechOptions options) {
  router.post(
      "/api/v1/tts",
      [&config, &engine, &cache, options = std::move(options)](http::Request& request) -> asio::awaitable<http::Response> {
        co_return co_await tts_synthesize(config, engine, cache, options, request);
      },
      http::RouteModels{tts_request_model(), nullptr});
}

}  // namespace ostrelo::tts
