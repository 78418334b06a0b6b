/*
 * Runs one model context of the speech recognition library through loading, language detection and
 * transcription. transcribe() holds the run mutex while its helpers work on that shared context:
 * it settles the language, optionally reduces the clip to speech, runs the library and copies the
 * segment texts out. Detection that yields nothing is not an error; the library is then left to
 * detect the language during the run.
 */
#include "asr/whisper_model.hpp"

#include <fmt/format.h>

#include "platform/shared_library.hpp"

namespace ostrelo::asr {
WhisperModel::WhisperModel(std::shared_ptr<const WhisperLibrary> library,
                           const std::filesystem::path& file)
    : library_(std::move(library)) {
  const auto& f = library_->functions();
  // Starting from the library's defaults keeps its values for the parameters not set here.
  whisper::ContextParams params = f.context_default_params();
  params.use_gpu = false;
  const std::string path = platform::narrow_path_for_c_library(file);
  context_ = f.init_from_file(path.c_str(), params);
  // A constructor that throws never reaches the destructor, so free() is not called on the null
  // context.
  if (context_ == nullptr) {
    throw ComponentError(
        fmt::format("the speech recognition component could not load the model {}",
                    platform::path_to_utf8(file)));
  }
}

// Members are destroyed after this body, so library_ is still held while the context is freed. The
// mutex is not taken: no transcribe() call may still be running.
WhisperModel::~WhisperModel() { library_->functions().free(context_); }

Transcript WhisperModel::transcribe(std::span<const float> samples,
                                    const TranscribeOptions& options) {
  const auto& f = library_->functions();
  // Done before the lock, so an overlong clip fails without waiting for another run, and before
  // detect_language(), which casts the size to int without checking it.
  sample_count(samples);  // refuses a clip too long for the library's counts
  std::lock_guard lock(run_mutex_);

  whisper::FullParams params = f.full_default_params(whisper::kSamplingGreedy);
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // With this flag set the library would stop after detecting the language and transcribe nothing.
  params.detect_language = false;
  if (options.threads > 0) params.n_threads = options.threads;

  Transcript transcript;
  if (options.language) {
    transcript.language = *options.language;
  } else if (auto detected = detect_language(samples, params.n_threads)) {
    // Passing the detected language on spares the library a second detection.
    transcript.language = std::move(detected->language);
    transcript.language_probability = detected->probability;
  }
  // The pointer borrows from transcript.language, so that string must not change until run_full()
  // has returned.
  params.language = transcript.language.empty() ? "auto" : transcript.language.c_str();
  params.vad = false;

  if (options.voice_activity) {
    const std::vector<float> speech = options.voice_activity->speech(samples);
    // Without speech the library has nothing to run over; its own filter answers such a
    // clip with no segments too.
    if (!speech.empty()) run_full(params, speech, transcript);
  } else {
    run_full(params, samples, transcript);
  }
  if (transcript.language.empty()) transcript.language = detected_language_of_last_run();
  return transcript;
}

// The caller must hold run_mutex_, because the segments are read back from the context after the
// run. A failed run throws before anything is added to the transcript.
void WhisperModel::run_full(const whisper::FullParams& params, std::span<const float> samples,
                       Transcript& transcript) {
  const auto& f = library_->functions();
  if (const int code = f.full(context_, params, samples.data(), sample_count(samples)); code != 0) {
    throw ComponentError(fmt::format("the speech recognition failed (code {})", code));
  }
  const int segments = f.segment_count(context_);
  for (int i = 0; i < segments; ++i) {
    const char* text = f.segment_text(context_, i);
    transcript.segments.emplace_back(text != nullptr ? text : "");
  }
}

std::optional<WhisperModel::Detection> WhisperModel::detect_language(
    std::span<const float> samples, int threads) {
  const auto& f = library_->functions();
  // This stores the clip's spectrogram in the context, where lang_auto_detect() reads it, so the
  // order of the two calls matters.
  if (f.pcm_to_mel(context_, samples.data(), static_cast<int>(samples.size()), threads) != 0) {
    return std::nullopt;
  }
  const int max_id = f.lang_max_id();
  if (max_id < 0) return std::nullopt;
  // Ids run from 0 to max_id inclusive, so a max_id of 99 needs 100 entries.
  std::vector<float> probabilities(static_cast<std::size_t>(max_id) + 1, 0.0f);
  const int id = f.lang_auto_detect(context_, 0, threads, probabilities.data());
  // A negative id reports failure; the upper bound keeps the index below inside the vector.
  if (id < 0 || id > max_id) return std::nullopt;
  const char* code = f.lang_str(id);
  if (code == nullptr) return std::nullopt;
  return Detection{code, probabilities[static_cast<std::size_t>(id)]};
}

std::string WhisperModel::detected_language_of_last_run() const {
  const auto& f = library_->functions();
  const char* code = f.lang_str(f.full_lang_id(context_));
  return code != nullptr ? code : "";
}

}  // namespace ostrelo::asr
