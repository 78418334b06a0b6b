// A reader of RIFF WAVE files with integer PCM samples, as the extension records its clips.
#pragma once

#include <stdexcept>
#include <string_view>

namespace ostrelo::asr {

class WavError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct WavClip {
  int channels = 0;
  int sample_width = 0;     // bytes per sample: 1 for 8-bit, 2 for 16-bit, ...
  std::string_view frames;  // whole frames only, interleaved, within the file's bytes
};

// Reads the "fmt " chunk and the first "data" chunk after it, within the size that the
// RIFF header declares; other chunks are skipped, each with its pad byte when its size is
// odd. The sample rate is not read. Throws WavError for a file that is not RIFF WAVE, is
// not integer PCM, declares no channel or more than 8, is cut short, or whose data chunk
// holds no whole frame.
WavClip read_wav(std::string_view file);

}  // namespace ostrelo::asr
