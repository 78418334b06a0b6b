// One loaded Whisper model of the component, on the CPU. A model transcribes one clip at
// a time: the library's context holds the state of a run, so calls wait for each other.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/voice_activity.hpp"
#include "asr/whisper_library.hpp"

namespace ostrelo::asr {

struct TranscribeOptions {
  // A language code for the model; nothing lets the library detect the language.
  std::optional<std::string> language;
  // The voice-activity filter, so that only the speech it finds is transcribed; nothing
  // transcribes the whole clip.
  std::shared_ptr<VoiceActivityFilter> voice_activity;
  // The threads the library computes with; 0 leaves its own choice (up to 4).
  int threads = 0;
};

struct Transcript {
  std::vector<std::string> segments;  // each segment's text as the library gives it
  std::string language;               // the code detected, or the one passed
  std::optional<float> language_probability;  // only when the library detected it
};

class WhisperModel {
 public:
  // Loads the model file. Throws ComponentError when the library cannot load it.
  WhisperModel(std::shared_ptr<const WhisperLibrary> library, const std::filesystem::path& file);
  ~WhisperModel();

  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  // Transcribes mono 16 kHz samples from -1 to 1. The language is detected over the
  // whole clip; a clip in which the filter finds no speech gives no segments. Throws
  // ComponentError when the library fails.
  Transcript transcribe(std::span<const float> samples, const TranscribeOptions& options);

 private:
  struct Detection {
    std::string language;
    float probability = 0;
  };

  // The library's language detection over the start of the samples, with the
  // probability it gives the language it picks; nothing when it cannot tell.
  std::optional<Detection> detect_language(std::span<const float> samples, int threads);
  // The library's transcription of the samples; their segments' texts go to `transcript`.
  void run_full(const whisper::FullParams& params, std::span<const float> samples,
                Transcript& transcript);
  std::string detected_language_of_last_run() const;

  std::shared_ptr<const WhisperLibrary> library_;  // kept loaded while the model lives
  whisper::Context* context_ = nullptr;
  std::mutex run_mutex_;
};

}  // namespace ostrelo::asr
