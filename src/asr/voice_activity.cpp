#include "asr/voice_activity.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/shared_library.hpp"

namespace ostrelo::asr {
namespace {

constexpr double kSamplesPerSecond = 16000.0;
constexpr double kSamplesPerCentisecond = kSamplesPerSecond / 100.0;
// The silence between two stretches of speech, as the component puts it there.
constexpr std::size_t kSilenceSamples = 1600;

// A stretch of speech in samples of the clip, from `begin` up to `end`.
struct SampleRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

int resolved_threads(int configured, int component_default) {
  if (configured > 0) return configured;
  int threads = std::max(component_default, 1);
  if (const unsigned hardware = std::thread::hardware_concurrency(); hardware > 0) {
    threads = static_cast<int>(std::min(static_cast<unsigned>(threads), hardware));
  }
  return threads;
}

// The sample nearest to a time in hundredths of a second, within 0 and `limit`; times the
// library should never give (negative, not a number, past the clip) end up at an edge.
std::size_t sample_at(double centiseconds, std::size_t limit) {
  const double position = centiseconds * kSamplesPerCentisecond + 0.5;
  if (!(position > 0.0)) return 0;
  if (position >= static_cast<double>(limit)) return limit;
  return static_cast<std::size_t>(position);
}

std::size_t overlap_samples(float seconds) {
  const double samples = static_cast<double>(seconds) * kSamplesPerSecond;
  if (!(samples > 0.0)) return 0;
  return static_cast<std::size_t>(std::min(samples, 1e9));
}

// The segments' stretches in the clip of `count` samples: every one but the last reaches
// `overlap` samples further, none past the clip's end. A segment that ends where it
// starts, or before, holds no speech and is left out.
std::vector<SampleRange> speech_ranges(const WhisperFunctions& f, whisper::VadSegments* segments,
                                       std::size_t count, std::size_t overlap) {
  const int segment_count = f.vad_segment_count(segments);
  std::vector<SampleRange> ranges;
  for (int i = 0; i < segment_count; ++i) {
    SampleRange range{sample_at(f.vad_segment_start(segments, i), count),
                      sample_at(f.vad_segment_end(segments, i), count)};
    if (range.end <= range.begin) continue;
    if (i + 1 < segment_count) range.end += std::min(overlap, count - range.end);
    ranges.push_back(range);
  }
  return ranges;
}

std::vector<float> joined(std::span<const float> samples, const std::vector<SampleRange>& ranges) {
  std::size_t total = 0;
  for (const auto& range : ranges) total += range.end - range.begin;
  if (!ranges.empty()) total += (ranges.size() - 1) * kSilenceSamples;
  std::vector<float> out;
  out.reserve(total);
  for (const auto& range : ranges) {
    if (!out.empty()) out.insert(out.end(), kSilenceSamples, 0.0f);
    out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(range.begin),
               samples.begin() + static_cast<std::ptrdiff_t>(range.end));
  }
  return out;
}

}  // namespace

VoiceActivityFilter::VoiceActivityFilter(std::shared_ptr<const WhisperLibrary> library,
                                         const std::filesystem::path& file, int threads)
    : library_(std::move(library)) {
  const auto& f = library_->functions();
  whisper::VadContextParams params = f.vad_default_context_params();
  params.use_gpu = false;
  params.n_threads = resolved_threads(threads, params.n_threads);
  const std::string path = platform::narrow_path_for_c_library(file);
  context_ = f.vad_init_from_file(path.c_str(), params);
  if (context_ == nullptr) {
    throw ComponentError(fmt::format("the speech recognition component cannot load {}",
                                     platform::path_to_utf8(file.filename())));
  }
}

VoiceActivityFilter::~VoiceActivityFilter() { library_->functions().vad_free(context_); }

std::vector<float> VoiceActivityFilter::speech(std::span<const float> samples) {
  const int count = sample_count(samples);
  const auto& f = library_->functions();
  const whisper::VadParams params = f.vad_default_params();
  std::lock_guard lock(run_mutex_);
  const std::unique_ptr<whisper::VadSegments, whisper::VadFreeSegmentsFn> segments(
      f.vad_segments_from_samples(context_, params, samples.data(), count),
      f.vad_free_segments);
  if (segments == nullptr) throw ComponentError("the voice-activity filter failed");
  return joined(samples, speech_ranges(f, segments.get(), samples.size(),
                                       overlap_samples(params.samples_overlap)));
}

}  // namespace ostrelo::asr
