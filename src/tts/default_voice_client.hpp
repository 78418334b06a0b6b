// The voice client the service uses when none is given to it.
#pragma once

#include <memory>

#include "core/config.hpp"
#include "tts/voice_client.hpp"

namespace ostrelo::tts {

std::shared_ptr<VoiceClient> make_default_voice_client(Config& config);

}  // namespace ostrelo::tts
