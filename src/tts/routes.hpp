// POST "/api/v1/tts": a subtitle line in, its MP3 out, from the audio cache when allowed.
#pragma once

#include <string>
#include <string_view>

#include "core/config.hpp"
#include "http/router.hpp"
#include "tts/audio_cache.hpp"
#include "tts/tts_engine.hpp"

namespace ostrelo::tts {

void register_tts_routes(http::Router& router, Config& config, TTSEngine& engine,
                         AudioCache& cache);

// The "X-Cue-Id" value of a cue id: the id itself when it is printable ASCII without
// blanks at its ends, otherwise its UTF-8 bytes percent-encoded (every byte but
// A-Z a-z 0-9 - . _ ~), so that a header is never split or refused.
std::string cue_id_header_value(std::string_view cue_id);

}  // namespace ostrelo::tts
