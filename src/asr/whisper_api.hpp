// The part of the speech recognition component's C interface that the service calls,
// declared here for one release of whisper.cpp: 1.9.1 (kPinnedVersion), the release that
// scripts/install-asr.sh builds.
//
// Four structures cross the boundary by value, so they must have that release's layout
// byte for byte: a library that reports another version is refused before any of them is
// handed over (see whisper_library.hpp), and the tests compare every member's place and
// size with the release's own header. Members the service never sets are declared only
// for their size and place; callbacks are plain pointers for the same reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrelo::asr::whisper {

inline constexpr std::string_view kPinnedVersion = "1.9.1";

// The library's model context, voice-activity context and the speech segments the
// latter finds; only ever handled through a pointer.
struct Context;
struct VadContext;
struct VadSegments;

inline constexpr int kSamplingGreedy = 0;

struct AlignmentHeads {
  std::size_t n_heads;
  const void* heads;
};

struct ContextParams {
  bool use_gpu;
  bool flash_attn;
  int gpu_device;
  bool dtw_token_timestamps;
  int dtw_aheads_preset;
  int dtw_n_top;
  AlignmentHeads dtw_aheads;
  std::size_t dtw_mem_size;
};

struct VadParams {
  float threshold;
  int min_speech_duration_ms;
  int min_silence_duration_ms;
  float max_speech_duration_s;
  int speech_pad_ms;
  float samples_overlap;
};

struct FullParams {
  int strategy;
  int n_threads;
  int n_max_text_ctx;
  int offset_ms;
  int duration_ms;

  bool translate;
  bool no_context;
  bool no_timestamps;
  bool single_segment;
  bool print_special;
  bool print_progress;
  bool print_realtime;
  bool print_timestamps;

  bool token_timestamps;
  float thold_pt;
  float thold_ptsum;
  int max_len;
  bool split_on_word;
  int max_tokens;

  bool debug_mode;
  int audio_ctx;
  bool tdrz_enable;

  const char* suppress_regex;
  const char* initial_prompt;
  bool carry_initial_prompt;
  const std::int32_t* prompt_tokens;
  int prompt_n_tokens;

  // A language code, or nullptr, "" or "auto" for the library's own detection.
  const char* language;
  bool detect_language;

  bool suppress_blank;
  bool suppress_nst;

  float temperature;
  float max_initial_ts;
  float length_penalty;
  float temperature_inc;
  float entropy_thold;
  float logprob_thold;
  float no_speech_thold;

  struct {
    int best_of;
  } greedy;
  struct {
    int beam_size;
    float patience;
  } beam_search;

  void* new_segment_callback;
  void* new_segment_callback_user_data;
  void* progress_callback;
  void* progress_callback_user_data;
  void* encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  void* abort_callback;
  void* abort_callback_user_data;
  void* logits_filter_callback;
  void* logits_filter_callback_user_data;

  const void* const* grammar_rules;
  std::size_t n_grammar_rules;
  std::size_t i_start_rule;
  float grammar_penalty;

  // The library's own voice-activity filter, left off: the service runs the filter
  // itself, on threads of its choosing (see voice_activity.hpp).
  bool vad;
  const char* vad_model_path;
  VadParams vad_params;
};

// For loading a voice-activity model on its own.
struct VadContextParams {
  int n_threads;
  bool use_gpu;
  int gpu_device;
};

// The layout as the pinned release has it on 64-bit systems; a change here is a mistake.
static_assert(sizeof(VadContextParams) == 12);
static_assert(sizeof(VadParams) == 24);
static_assert(sizeof(void*) != 8 || sizeof(ContextParams) == 48);
static_assert(sizeof(void*) != 8 || sizeof(FullParams) == 304);
static_assert(sizeof(void*) != 8 || offsetof(FullParams, language) == 104);
static_assert(sizeof(void*) != 8 || offsetof(FullParams, vad) == 268);

// The functions, by the names the library exports them under.
using VersionFn = const char* (*)();
using ContextDefaultParamsFn = ContextParams (*)();
using InitFromFileFn = Context* (*)(const char* model_path, ContextParams params);
using FreeFn = void (*)(Context* context);
using FullDefaultParamsFn = FullParams (*)(int strategy);
using FullFn = int (*)(Context* context, FullParams params, const float* samples, int n_samples);
using SegmentCountFn = int (*)(Context* context);
using SegmentTextFn = const char* (*)(Context* context, int segment);
using FullLangIdFn = int (*)(Context* context);
using LangStrFn = const char* (*)(int id);
using LangMaxIdFn = int (*)();
using PcmToMelFn = int (*)(Context* context, const float* samples, int n_samples, int n_threads);
using LangAutoDetectFn = int (*)(Context* context, int offset_ms, int n_threads, float* probabilities);
using VadDefaultContextParamsFn = VadContextParams (*)();
using VadInitFromFileFn = VadContext* (*)(const char* model_path, VadContextParams params);
using VadFreeFn = void (*)(VadContext* context);
using VadDefaultParamsFn = VadParams (*)();
using VadSegmentsFromSamplesFn = VadSegments* (*)(VadContext* context, VadParams params,
                                                  const float* samples, int n_samples);
using VadSegmentCountFn = int (*)(VadSegments* segments);
// A segment's start (t0) or end (t1) in hundredths of a second from the clip's start.
using VadSegmentTimeFn = float (*)(VadSegments* segments, int segment);
using VadFreeSegmentsFn = void (*)(VadSegments* segments);

inline constexpr const char* kVersion = "whisper_version";
inline constexpr const char* kContextDefaultParams = "whisper_context_default_params";
inline constexpr const char* kInitFromFile = "whisper_init_from_file_with_params";
inline constexpr const char* kFree = "whisper_free";
inline constexpr const char* kFullDefaultParams = "whisper_full_default_params";
inline constexpr const char* kFull = "whisper_full";
inline constexpr const char* kSegmentCount = "whisper_full_n_segments";
inline constexpr const char* kSegmentText = "whisper_full_get_segment_text";
inline constexpr const char* kFullLangId = "whisper_full_lang_id";
inline constexpr const char* kLangStr = "whisper_lang_str";
inline constexpr const char* kLangMaxId = "whisper_lang_max_id";
inline constexpr const char* kPcmToMel = "whisper_pcm_to_mel";
inline constexpr const char* kLangAutoDetect = "whisper_lang_auto_detect";
inline constexpr const char* kVadDefaultContextParams = "whisper_vad_default_context_params";
inline constexpr const char* kVadInitFromFile = "whisper_vad_init_from_file_with_params";
inline constexpr const char* kVadFree = "whisper_vad_free";
inline constexpr const char* kVadDefaultParams = "whisper_vad_default_params";
inline constexpr const char* kVadSegmentsFromSamples = "whisper_vad_segments_from_samples";
inline constexpr const char* kVadSegmentCount = "whisper_vad_segments_n_segments";
inline constexpr const char* kVadSegmentStart = "whisper_vad_segments_get_segment_t0";
inline constexpr const char* kVadSegmentEnd = "whisper_vad_segments_get_segment_t1";
inline constexpr const char* kVadFreeSegments = "whisper_vad_free_segments";

}  // namespace ostrelo::asr::whisper
