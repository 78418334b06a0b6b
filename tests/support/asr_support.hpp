// Helpers of the speech recognition tests: WAV files built byte by byte, Base64 text, and
// the controls of the stand-in component library (tests/fakes/whisper).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/shared_library.hpp"

namespace ostrelo::testing_support {

struct WavChunk {
  std::string id;
  std::string body;
};

// "RIFF", the size, "WAVE" and the chunks, each padded to an even size.
std::string riff_wave(const std::vector<WavChunk>& chunks);
// The body of a "fmt " chunk: format tag, channels, 16 kHz and bits per sample.
std::string fmt_body(std::uint16_t format_tag, std::uint16_t channels, std::uint16_t bits);
// Little-endian 16-bit samples.
std::string pcm16(const std::vector<int>& samples);
// A whole 16-bit PCM file.
std::string wav16(std::uint16_t channels, const std::vector<int>& samples);
// A PCM file of another sample width, with `frames` silent mono frames.
std::string wav_of_width(std::uint16_t bits, std::size_t frames);

std::string base64_encode(std::string_view bytes);

// The test controls of a loaded stand-in library (the service loads the same instance).
class FakeWhisperControls {
 public:
  explicit FakeWhisperControls(const std::filesystem::path& library);

  // See fake_whisper_report() in tests/fakes/whisper/fake_whisper.cpp.
  Json report() const;
  void reset() const;
  void hold(bool on) const;

 private:
  platform::SharedLibrary library_;
};

}  // namespace ostrelo::testing_support
