// POST "/api/v1/tts": a subtitle line in, its MP3 out, from the audio cache when allowed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "http/router.hpp"
#include "tts/audio_cache.hpp"
#include "tts/shared_syntheses.hpp"
#include "tts/tts_engine.hpp"

namespace ostrelo::tts {

// A line that a request asks for and may take from the cache, with the video and the cue
// it names.
struct AskedLine {
  SpeechLine line;
  std::string video_id;
  std::string cue_id;
};

struct SpeechOptions {
  // When set, requests for a line whose audio is being made share that work (and its
  // answer) instead of each asking the voice service.
  SharedSyntheses* syntheses = nullptr;
  // With `syntheses`: told of each request that may use the cache and names both a video
  // and a cue, before it is answered. Must not block.
  std::function<void(const AskedLine&)> line_asked = {};
};

void register_tts_routes(http::Router& router, Config& config, TTSEngine& engine,
                         AudioCache& cache, SpeechOptions options = {});

// The "X-Cue-Id" value of a cue id: the id itself when it is printable ASCII without
// blanks at its ends, otherwise its UTF-8 bytes percent-encoded (every byte but
// A-Z a-z 0-9 - . _ ~), so that a header is never split or refused.
std::string cue_id_header_value(std::string_view cue_id);

}  // namespace ostrelo::tts
