// The voice-activity filter: the component's voice-activity model finds the stretches of
// speech in a clip, and only those are transcribed. The service runs it itself rather
// than leaving it to the transcription run, which would load the model with four
// threads whatever the machine has; the component's threads wait for each other busily,
// so on a machine of two cores that turns a second of audio into half a minute.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "asr/whisper_library.hpp"

namespace ostrelo::asr {

class VoiceActivityFilter {
 public:
  // Loads the voice-activity model file on the CPU, to compute with `threads` threads;
  // 0 takes the component's own choice, at most the machine's hardware threads. Throws
  // ComponentError when the library cannot load the file.
  VoiceActivityFilter(std::shared_ptr<const WhisperLibrary> library,
                      const std::filesystem::path& file, int threads);
  ~VoiceActivityFilter();

  VoiceActivityFilter(const VoiceActivityFilter&) = delete;
  VoiceActivityFilter& operator=(const VoiceActivityFilter&) = delete;

  // The speech of mono 16 kHz samples as the component joins it for a transcription: each
  // stretch the model finds, every one but the last lengthened by the component's overlap,
  // all within the clip, with 0.1 s of silence between them. Empty when the clip holds no
  // speech. Calls wait for each other. Throws ComponentError when the library fails.
  std::vector<float> speech(std::span<const float> samples);

 private:
  std::shared_ptr<const WhisperLibrary> library_;  // kept loaded while the filter lives
  whisper::VadContext* context_ = nullptr;
  std::mutex run_mutex_;  // the context holds the state of a run
};

}  // namespace ostrelo::asr
