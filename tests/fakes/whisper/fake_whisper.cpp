// A stand-in of the speech recognition component, built as a shared library that exports
// the component's C functions. A "model file" is a JSON script of what the model hears:
//   {"segments": [" Hello", " world"], "language": "en", "probability": 0.98765,
//    "fail": false}
// "probability" absent: the language detection gives no answer and the language comes
// from the transcription run alone. "fail": the transcription run reports an error. A
// file that is not such JSON cannot be loaded.
//
// A voice-activity model file loads when it can be read and is not empty. As JSON it is
// the script of the speech it finds, each segment's start and end in hundredths of a
// second:
//   {"speech": [[10, 25], [40, 60]], "fail": false}
// "fail": finding the segments reports an error. Any other content finds speech from the
// start of every clip to its end (rounded up to a hundredth of a second). The filter's
// default parameters are the release's, but for an overlap of 0.05 s (800 samples).
// Tests read what the library was asked through fake_whisper_report() and can hold
// transcription runs with fake_whisper_hold().
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/whisper_api.hpp"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace whisper = ostrelo::asr::whisper;

struct whisper::VadContext {
  nlohmann::json script;  // null: speech everywhere
};

struct whisper::VadSegments {
  std::vector<std::pair<float, float>> segments;
};

struct whisper::Context {
  nlohmann::json script;
  std::vector<std::string> segments;
  int language_id = 0;
};

namespace {

constexpr const char* kLanguages[] = {"en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "it"};
constexpr int kLanguageCount = static_cast<int>(std::size(kLanguages));
constexpr auto kLongestHold = std::chrono::seconds(10);

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  nlohmann::json report = nlohmann::json::object();
};

State& state() {
  static State instance;
  return instance;
}

void reset_report(nlohmann::json& report) {
  report = {{"loads", 0}, {"frees", 0}, {"detections", 0}, {"runs", 0}, {"waiting", 0},
            {"use_gpu", nullptr}, {"last_run", nullptr}, {"vad_loads", 0}, {"vad_frees", 0},
            {"vad_runs", 0}, {"vad_threads", nullptr}, {"vad_use_gpu", nullptr},
            {"vad_params", nullptr}};
}

void count(const char* what) {
  std::lock_guard lock(state().mutex);
  if (state().report.empty()) reset_report(state().report);
  state().report[what] = state().report[what].get<int>() + 1;
}

int language_id(const std::string& code) {
  for (int i = 0; i < kLanguageCount; ++i) {
    if (code == kLanguages[i]) return i;
  }
  return -1;
}

std::string script_language(const whisper::Context* context) {
  return context->script.value("language", std::string("en"));
}

void wait_while_held() {
  std::unique_lock lock(state().mutex);
  if (!state().hold) return;
  state().report["waiting"] = state().report["waiting"].get<int>() + 1;
  state().changed.wait_for(lock, kLongestHold, [] { return !state().hold; });
  state().report["waiting"] = state().report["waiting"].get<int>() - 1;
}

void record_run(const whisper::FullParams& params, const float* samples, int n_samples) {
  nlohmann::json run = {{"language", params.language != nullptr ? nlohmann::json(params.language) : nullptr},
                        {"vad", params.vad},
                        {"vad_model_path", nullptr},
                        {"vad_model_readable", false},
                        {"print_progress", params.print_progress},
                        {"threads", params.n_threads},
                        {"samples", std::vector<float>(samples, samples + n_samples)}};
  if (params.vad_model_path != nullptr) {
    run["vad_model_path"] = params.vad_model_path;
    run["vad_model_readable"] = std::ifstream(params.vad_model_path).good();
  }
  std::lock_guard lock(state().mutex);
  state().report["last_run"] = std::move(run);
}

}  // namespace

FAKE_EXPORT const char* whisper_version() {
#ifdef FAKE_WHISPER_VERSION
  return FAKE_WHISPER_VERSION;
#else
  return whisper::kPinnedVersion.data();
#endif
}

FAKE_EXPORT whisper::ContextParams whisper_context_default_params() {
  whisper::ContextParams params{};
  params.use_gpu = true;
  params.flash_attn = true;
  return params;
}

FAKE_EXPORT whisper::Context* whisper_init_from_file_with_params(const char* path,
                                                                  whisper::ContextParams params) {
  count("loads");
  {
    std::lock_guard lock(state().mutex);
    state().report["use_gpu"] = params.use_gpu;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto script = nlohmann::json::parse(text, nullptr, false);
  if (script.is_discarded() || !script.is_object()) return nullptr;
  auto* context = new whisper::Context();
  context->script = std::move(script);
  return context;
}

FAKE_EXPORT void whisper_free(whisper::Context* context) {
  count("frees");
  delete context;
}

FAKE_EXPORT whisper::FullParams whisper_full_default_params(int strategy) {
  whisper::FullParams params{};
  params.strategy = strategy;
  params.n_threads = 2;
  params.print_progress = true;
  params.print_realtime = true;
  params.language = "en";
  params.no_context = true;
  return params;
}

FAKE_EXPORT int whisper_full(whisper::Context* context, whisper::FullParams params,
                             const float* samples, int n_samples) {
  count("runs");
  record_run(params, samples, n_samples);
  wait_while_held();
  if (context->script.value("fail", false)) return -1;
  const bool detect = params.language == nullptr || std::strlen(params.language) == 0 ||
                      std::strcmp(params.language, "auto") == 0;
  context->language_id = language_id(detect ? script_language(context) : params.language);
  if (context->language_id < 0) return -2;
  context->segments = context->script.value("segments", std::vector<std::string>{});
  return 0;
}

FAKE_EXPORT int whisper_full_n_segments(whisper::Context* context) {
  return static_cast<int>(context->segments.size());
}

FAKE_EXPORT const char* whisper_full_get_segment_text(whisper::Context* context, int segment) {
  return context->segments.at(static_cast<std::size_t>(segment)).c_str();
}

FAKE_EXPORT int whisper_full_lang_id(whisper::Context* context) { return context->language_id; }

FAKE_EXPORT const char* whisper_lang_str(int id) {
  return id >= 0 && id < kLanguageCount ? kLanguages[id] : nullptr;
}

FAKE_EXPORT int whisper_lang_max_id() { return kLanguageCount - 1; }

FAKE_EXPORT int whisper_pcm_to_mel(whisper::Context*, const float*, int, int) { return 0; }

#ifndef FAKE_WHISPER_WITHOUT_LANG_DETECT
FAKE_EXPORT int whisper_lang_auto_detect(whisper::Context* context, int, int, float* probabilities) {
  count("detections");
  if (!context->script.contains("probability")) return -1;
  const int id = language_id(script_language(context));
  if (id < 0) return -1;
  for (int i = 0; i < kLanguageCount; ++i) probabilities[i] = 0.0f;
  probabilities[id] = context->script["probability"].get<float>();
  return id;
}
#endif

FAKE_EXPORT whisper::VadContextParams whisper_vad_default_context_params() {
  return whisper::VadContextParams{4, true, 0};
}

FAKE_EXPORT whisper::VadParams whisper_vad_default_params() {
  return whisper::VadParams{0.5f, 250, 100, std::numeric_limits<float>::max(), 30, 0.05f};
}

FAKE_EXPORT whisper::VadContext* whisper_vad_init_from_file_with_params(const char* path,
                                                                       whisper::VadContextParams params) {
  count("vad_loads");
  {
    std::lock_guard lock(state().mutex);
    state().report["vad_threads"] = params.n_threads;
    state().report["vad_use_gpu"] = params.use_gpu;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in || in.peek() == std::ifstream::traits_type::eof()) return nullptr;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto* context = new whisper::VadContext();
  auto script = nlohmann::json::parse(text, nullptr, false);
  if (!script.is_discarded() && script.is_object()) context->script = std::move(script);
  return context;
}

FAKE_EXPORT void whisper_vad_free(whisper::VadContext* context) {
  count("vad_frees");
  delete context;
}

FAKE_EXPORT whisper::VadSegments* whisper_vad_segments_from_samples(whisper::VadContext* context,
                                                                   whisper::VadParams params,
                                                                   const float*, int n_samples) {
  count("vad_runs");
  {
    std::lock_guard lock(state().mutex);
    state().report["vad_params"] = {{"threshold", params.threshold},
                                    {"min_speech_duration_ms", params.min_speech_duration_ms},
                                    {"min_silence_duration_ms", params.min_silence_duration_ms},
                                    {"max_speech_duration_s", params.max_speech_duration_s},
                                    {"speech_pad_ms", params.speech_pad_ms},
                                    {"samples_overlap", params.samples_overlap}};
  }
  if (context->script.is_object() && context->script.value("fail", false)) return nullptr;
  auto* found = new whisper::VadSegments();
  if (context->script.is_null()) {
    found->segments.emplace_back(0.0f, std::ceil(static_cast<float>(n_samples) / 160.0f));
  } else {
    for (const auto& segment : context->script.value("speech", nlohmann::json::array())) {
      found->segments.emplace_back(segment.at(0).get<float>(), segment.at(1).get<float>());
    }
  }
  return found;
}

FAKE_EXPORT int whisper_vad_segments_n_segments(whisper::VadSegments* segments) {
  return static_cast<int>(segments->segments.size());
}

FAKE_EXPORT float whisper_vad_segments_get_segment_t0(whisper::VadSegments* segments, int segment) {
  return segments->segments.at(static_cast<std::size_t>(segment)).first;
}

FAKE_EXPORT float whisper_vad_segments_get_segment_t1(whisper::VadSegments* segments, int segment) {
  return segments->segments.at(static_cast<std::size_t>(segment)).second;
}

FAKE_EXPORT void whisper_vad_free_segments(whisper::VadSegments* segments) { delete segments; }

// What the library was asked since the last reset, as JSON text: the counts of "loads",
// "frees", "detections" and "runs", the "waiting" runs held now, "use_gpu" of the last
// load and "last_run" (its language, filter settings, threads and samples); of the
// voice-activity filter the counts "vad_loads", "vad_frees" and "vad_runs", "vad_threads"
// and "vad_use_gpu" of the last load and "vad_params" of the last run.
FAKE_EXPORT const char* fake_whisper_report() {
  static std::string text;
  std::lock_guard lock(state().mutex);
  if (state().report.empty()) reset_report(state().report);
  text = state().report.dump();
  return text.c_str();
}

FAKE_EXPORT void fake_whisper_reset() {
  std::lock_guard lock(state().mutex);
  reset_report(state().report);
}

// While held, transcription runs wait (each for at most ten seconds).
FAKE_EXPORT void fake_whisper_hold(int on) {
  {
    std::lock_guard lock(state().mutex);
    state().hold = on != 0;
  }
  state().changed.notify_all();
}
