// The service's declarations of the component's C interface against the pinned release:
// at compile time against the release's own header (each member of the structures
// handed over by value at the same place with the same size, each function of the same
// type), and at run time against the built library (its defaults read through the
// service's declarations are the release's defaults).
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>

#include <whisper.h>

#include "asr/whisper_api.hpp"
#include "asr/whisper_library.hpp"
#include "real_whisper_paths.hpp"

namespace ostrelo {
namespace {

namespace ours = asr::whisper;

// Compares place and size but not type, so the service may declare an enumeration as an int. The
// member may be a path such as dtw_aheads.n_heads, whose offset is then measured from the start of
// the outer structure. The last assertion has no semicolon, so the line that uses the macro
// supplies it.
#define SAME_MEMBER(Ours, Theirs, member)                                   \
  static_assert(offsetof(Ours, member) == offsetof(Theirs, member),       \
                "offset of " #member);                                      \
  static_assert(sizeof(Ours::member) == sizeof(Theirs::member), "size of " #member)

// The total size covers what the member checks below cannot: a member that the release adds at the
// end moves none of the listed offsets but normally enlarges the structure. Size and alignment
// must both agree because the structure crosses the call by value.
static_assert(sizeof(ours::ContextParams) == sizeof(whisper_context_params));
static_assert(alignof(ours::ContextParams) == alignof(whisper_context_params));
SAME_MEMBER(ours::ContextParams, whisper_context_params, use_gpu);
SAME_MEMBER(ours::ContextParams, whisper_context_params, flash_attn);
SAME_MEMBER(ours::ContextParams, whisper_context_params, gpu_device);
SAME_MEMBER(ours::ContextParams, whisper_context_params, dtw_token_timestamps);
SAME_MEMBER(ours::ContextParams, whisper_context_params, dtw_aheads_preset);
SAME_MEMBER(ours::ContextParams, whisper_context_params, dtw_n_top);
SAME_MEMBER(ours::ContextParams, whisper_context_params, dtw_aheads);
// The inner members are compared too, since two inner structures of equal size at the same place
// could still hold their members in another order.
SAME_MEMBER(ours::ContextParams, whisper_context_params, dtw_aheads.n_heads);
SAME_MEMBER(ours::ContextParams, whisper_context_params, dtw_aheads.heads);
SAME_MEMBER(ours::ContextParams, whisper_context_params, dtw_mem_size);

// These parameters are returned by value on their own and are also embedded in the transcription
// parameters, so a difference here would shift data in both places.
static_assert(sizeof(ours::VadParams) == sizeof(whisper_vad_params));
static_assert(alignof(ours::VadParams) == alignof(whisper_vad_params));
SAME_MEMBER(ours::VadParams, whisper_vad_params, threshold);
SAME_MEMBER(ours::VadParams, whisper_vad_params, min_speech_duration_ms);
SAME_MEMBER(ours::VadParams, whisper_vad_params, min_silence_duration_ms);
SAME_MEMBER(ours::VadParams, whisper_vad_params, max_speech_duration_s);
SAME_MEMBER(ours::VadParams, whisper_vad_params, speech_pad_ms);
SAME_MEMBER(ours::VadParams, whisper_vad_params, samples_overlap);

static_assert(sizeof(ours::VadContextParams) == sizeof(whisper_vad_context_params));
SAME_MEMBER(ours::VadContextParams, whisper_vad_context_params, n_threads);
SAME_MEMBER(ours::VadContextParams, whisper_vad_context_params, use_gpu);
SAME_MEMBER(ours::VadContextParams, whisper_vad_context_params, gpu_device);

static_assert(sizeof(ours::FullParams) == sizeof(whisper_full_params));
static_assert(alignof(ours::FullParams) == alignof(whisper_full_params));
// Shortens the list below to the member's name. A member added to the service's FullParams needs a
// line of its own here; without one, just the size and alignment above and the offsets of its
// neighbours can reveal a mistake.
#define SAME_FULL(member) SAME_MEMBER(ours::FullParams, whisper_full_params, member)
SAME_FULL(strategy);
SAME_FULL(n_threads);
SAME_FULL(n_max_text_ctx);
SAME_FULL(offset_ms);
SAME_FULL(duration_ms);
SAME_FULL(translate);
SAME_FULL(no_context);
SAME_FULL(no_timestamps);
SAME_FULL(single_segment);
SAME_FULL(print_special);
SAME_FULL(print_progress);
SAME_FULL(print_realtime);
SAME_FULL(print_timestamps);
SAME_FULL(token_timestamps);
SAME_FULL(thold_pt);
SAME_FULL(thold_ptsum);
SAME_FULL(max_len);
SAME_FULL(split_on_word);
SAME_FULL(max_tokens);
SAME_FULL(debug_mode);
SAME_FULL(audio_ctx);
SAME_FULL(tdrz_enable);
SAME_FULL(suppress_regex);
SAME_FULL(initial_prompt);
SAME_FULL(carry_initial_prompt);
SAME_FULL(prompt_tokens);
SAME_FULL(prompt_n_tokens);
SAME_FULL(language);
SAME_FULL(detect_language);
SAME_FULL(suppress_blank);
SAME_FULL(suppress_nst);
SAME_FULL(temperature);
SAME_FULL(max_initial_ts);
SAME_FULL(length_penalty);
SAME_FULL(temperature_inc);
SAME_FULL(entropy_thold);
SAME_FULL(logprob_thold);
SAME_FULL(no_speech_thold);
SAME_FULL(greedy);
SAME_FULL(greedy.best_of);
SAME_FULL(beam_search);
SAME_FULL(beam_search.beam_size);
SAME_FULL(beam_search.patience);
// For the callbacks the check covers where the pointer sits and how wide it is, not the signature
// of the function it points to.
SAME_FULL(new_segment_callback);
SAME_FULL(new_segment_callback_user_data);
SAME_FULL(progress_callback);
SAME_FULL(progress_callback_user_data);
SAME_FULL(encoder_begin_callback);
SAME_FULL(encoder_begin_callback_user_data);
SAME_FULL(abort_callback);
SAME_FULL(abort_callback_user_data);
SAME_FULL(logits_filter_callback);
SAME_FULL(logits_filter_callback_user_data);
SAME_FULL(grammar_rules);
SAME_FULL(n_grammar_rules);
SAME_FULL(i_start_rule);
SAME_FULL(grammar_penalty);
SAME_FULL(vad);
SAME_FULL(vad_model_path);
// Compared here as one block; the test at the end of the file reads its members one by one from
// the built library.
SAME_FULL(vad_params);

// The release's types as the service declares them: the library's structures by the
// service's structures, its enumerations by int (both are passed as a 32-bit integer).
template <typename T>
struct Declared {
  using type = T;
};
// Adds a specialization of Declared for one type of the release. Types without one, such as float
// or const char*, fall back to the general template and stand for themselves.
#define DECLARED_AS(Theirs, Ours) \
  template <>                     \
  struct Declared<Theirs> {       \
    using type = Ours;            \
  }
// The match is exact: whisper_context* is listed as a pointer, and a const pointer to the same
// structure would need its own line. These lines must come before the SAME_FUNCTION lines, because
// a specialization may not follow the first use that instantiates the general template.
DECLARED_AS(whisper_context*, ours::Context*);
DECLARED_AS(whisper_context_params, ours::ContextParams);
DECLARED_AS(whisper_full_params, ours::FullParams);
DECLARED_AS(whisper_vad_context*, ours::VadContext*);
DECLARED_AS(whisper_vad_context_params, ours::VadContextParams);
DECLARED_AS(whisper_vad_params, ours::VadParams);
DECLARED_AS(whisper_vad_segments*, ours::VadSegments*);
DECLARED_AS(whisper_sampling_strategy, int);
// Replacing the enumeration by int also hides its width from the comparison of function types, so
// the width is asserted separately.
static_assert(sizeof(whisper_sampling_strategy) == sizeof(int));

// Left without a definition, so that using it with something other than a plain function type
// fails to compile.
template <typename Function>
struct DeclaredPointer;
// Takes a function type apart, replaces the result and each argument through Declared, and builds
// the matching pointer type. For whisper_free, void(whisper_context*) becomes void
// (*)(ours::Context*), which must then be identical to ours::FreeFn.
template <typename Result, typename... Arguments>
struct DeclaredPointer<Result(Arguments...)> {
  using type = typename Declared<Result>::type (*)(typename Declared<Arguments>::type...);
};

// The function's type as declared, and the name the service resolves it by.
#define SAME_FUNCTION(function, Pointer, name)                                            \
  static_assert(std::is_same_v<DeclaredPointer<decltype(function)>::type, ours::Pointer>, \
                "type of " #function);                                                    \
  static_assert(std::string_view(ours::name) == #function, "name of " #function)

// Each line ties three things together: the release's function, the service's pointer type and the
// name used for the lookup at run time. A lookup by name carries no type, so a wrong signature
// would otherwise go unnoticed until the call.
SAME_FUNCTION(whisper_version, VersionFn, kVersion);
SAME_FUNCTION(whisper_context_default_params, ContextDefaultParamsFn, kContextDefaultParams);
SAME_FUNCTION(whisper_init_from_file_with_params, InitFromFileFn, kInitFromFile);
SAME_FUNCTION(whisper_free, FreeFn, kFree);
SAME_FUNCTION(whisper_full_default_params, FullDefaultParamsFn, kFullDefaultParams);
SAME_FUNCTION(whisper_full, FullFn, kFull);
SAME_FUNCTION(whisper_full_n_segments, SegmentCountFn, kSegmentCount);
SAME_FUNCTION(whisper_full_get_segment_text, SegmentTextFn, kSegmentText);
SAME_FUNCTION(whisper_full_lang_id, FullLangIdFn, kFullLangId);
SAME_FUNCTION(whisper_lang_str, LangStrFn, kLangStr);
SAME_FUNCTION(whisper_lang_max_id, LangMaxIdFn, kLangMaxId);
SAME_FUNCTION(whisper_pcm_to_mel, PcmToMelFn, kPcmToMel);
SAME_FUNCTION(whisper_lang_auto_detect, LangAutoDetectFn, kLangAutoDetect);
SAME_FUNCTION(whisper_vad_default_context_params, VadDefaultContextParamsFn, kVadDefaultContextParams);
SAME_FUNCTION(whisper_vad_init_from_file_with_params, VadInitFromFileFn, kVadInitFromFile);
SAME_FUNCTION(whisper_vad_free, VadFreeFn, kVadFree);
SAME_FUNCTION(whisper_vad_default_params, VadDefaultParamsFn, kVadDefaultParams);
SAME_FUNCTION(whisper_vad_segments_from_samples, VadSegmentsFromSamplesFn, kVadSegmentsFromSamples);
SAME_FUNCTION(whisper_vad_segments_n_segments, VadSegmentCountFn, kVadSegmentCount);
// Start and end share one pointer type, so their types cannot tell them apart. The comparison of
// names is what catches t0 and t1 being exchanged.
SAME_FUNCTION(whisper_vad_segments_get_segment_t0, VadSegmentTimeFn, kVadSegmentStart);
SAME_FUNCTION(whisper_vad_segments_get_segment_t1, VadSegmentTimeFn, kVadSegmentEnd);
SAME_FUNCTION(whisper_vad_free_segments, VadFreeSegmentsFn, kVadFreeSegments);

// The assertions above compare with the header; this test loads the built library through
// find_component and calls it through the service's function table, so a binary that disagrees
// with the header shows up as wrong default values.
TEST(RealComponent, IsAcceptedAndItsDefaultsReadThroughTheServicesDeclarations) {
  const auto search = asr::find_component({OSTRELO_REAL_WHISPER});
  // The test must stop here without a library, since the next line dereferences it. The note says
  // why the load failed.
  ASSERT_NE(search.library, nullptr) << search.notes.at(0);
  const auto& f = search.library->functions();
  EXPECT_EQ(std::string_view(f.version()), ours::kPinnedVersion);

  // Members from the first to the last, read where the service expects them.
  const ours::ContextParams context = f.context_default_params();
  EXPECT_TRUE(context.use_gpu);
  EXPECT_TRUE(context.flash_attn);
  EXPECT_EQ(context.gpu_device, 0);
  EXPECT_EQ(context.dtw_n_top, -1);
  EXPECT_EQ(context.dtw_aheads.n_heads, 0u);
  // 128u << 20 is 134217728 bytes, or 128 MiB. This is the last of the members compared above, so
  // a shift in an earlier one would tend to spoil this value.
  EXPECT_EQ(context.dtw_mem_size, 128u << 20);

  // The strategy is passed as an int. With the greedy one, best_of is set to 5 and beam_size stays
  // at -1, which shows that the argument reached the library.
  const ours::FullParams full = f.full_default_params(ours::kSamplingGreedy);
  EXPECT_EQ(full.strategy, ours::kSamplingGreedy);
  // Just a lower bound, because the library derives the default from the number of processors of
  // the machine.
  EXPECT_GE(full.n_threads, 1);
  EXPECT_EQ(full.n_max_text_ctx, 16384);
  EXPECT_TRUE(full.no_context);
  EXPECT_TRUE(full.print_progress);
  EXPECT_TRUE(full.print_timestamps);
  EXPECT_FLOAT_EQ(full.thold_pt, 0.01f);
  EXPECT_EQ(full.suppress_regex, nullptr);
  // Asserted rather than expected: building a string_view from a null pointer in the next line
  // would be undefined behaviour.
  ASSERT_NE(full.language, nullptr);
  EXPECT_EQ(std::string_view(full.language), "en");
  EXPECT_TRUE(full.suppress_blank);
  EXPECT_FLOAT_EQ(full.entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(full.no_speech_thold, 0.6f);
  EXPECT_EQ(full.greedy.best_of, 5);
  EXPECT_EQ(full.beam_search.beam_size, -1);
  // The null pointers and the zero count checked from here on lie between members with distinctive
  // values, so a pointer read from the wrong place is likely to show as a nonzero value.
  EXPECT_EQ(full.new_segment_callback, nullptr);
  EXPECT_EQ(full.logits_filter_callback_user_data, nullptr);
  EXPECT_EQ(full.n_grammar_rules, 0u);
  EXPECT_FLOAT_EQ(full.grammar_penalty, 100.0f);
  EXPECT_FALSE(full.vad);
  EXPECT_EQ(full.vad_model_path, nullptr);
  EXPECT_FLOAT_EQ(full.vad_params.threshold, 0.5f);
  EXPECT_EQ(full.vad_params.min_speech_duration_ms, 250);
  EXPECT_EQ(full.vad_params.min_silence_duration_ms, 100);
  EXPECT_EQ(full.vad_params.speech_pad_ms, 30);
  EXPECT_FLOAT_EQ(full.vad_params.samples_overlap, 0.1f);

  const ours::VadContextParams vad = f.vad_default_context_params();
  EXPECT_EQ(vad.n_threads, 4);
  EXPECT_FALSE(vad.use_gpu);
  EXPECT_EQ(vad.gpu_device, 0);

  // The filter's parameters on their own are those of the transcription's defaults.
  const ours::VadParams filter = f.vad_default_params();
  EXPECT_FLOAT_EQ(filter.threshold, full.vad_params.threshold);
  EXPECT_EQ(filter.min_speech_duration_ms, full.vad_params.min_speech_duration_ms);
  EXPECT_EQ(filter.min_silence_duration_ms, full.vad_params.min_silence_duration_ms);
  // Compared exactly, since the largest float is stored as it is and not computed. It amounts to
  // no limit on the length of a stretch of speech.
  EXPECT_EQ(filter.max_speech_duration_s, std::numeric_limits<float>::max());
  EXPECT_EQ(filter.speech_pad_ms, full.vad_params.speech_pad_ms);
  EXPECT_FLOAT_EQ(filter.samples_overlap, full.vad_params.samples_overlap);

  // This is the highest id and not the count: ids run from 0 to 99, which makes 100 languages.
  EXPECT_EQ(f.lang_max_id(), 99);
  EXPECT_EQ(std::string_view(f.lang_str(0)), "en");
}

}  // namespace
}  // namespace ostrelo
