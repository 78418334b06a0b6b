// Model files for the real speech recognition component, written by the tests instead of
// downloaded: a Whisper model in the legacy ggml format and a voice-activity model in the
// component's own format, both with seeded random weights. The Whisper model has the
// shape of the real ones (80 mel bands, a 1500-frame audio context, a 448-token text
// context, the multilingual 51865-token vocabulary) but a width of 64, two attention
// heads and one encoder and one decoder layer: about 5 MB, loaded in a moment. It hears
// nothing, so its text is arbitrary, yet it takes the component's whole path.
#pragma once

#include <cstdint>
#include <string>

namespace ostrelo::testing_support {

// The bytes of a "ggml-{size}-q8_0.bin" file: 8-bit weights where the real files have
// them, 16-bit convolutions, 32-bit biases and norms.
std::string random_whisper_model(std::uint32_t seed);

// The bytes of a voice-activity model file whose verdict is fixed: every window is
// speech (`hears_speech`) or none is, whatever the clip holds.
std::string fixed_voice_activity_model(bool hears_speech, std::uint32_t seed);

}  // namespace ostrelo::testing_support
