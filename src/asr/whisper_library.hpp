// The speech recognition component: whisper.cpp built as a shared library, found on the
// user's machine at start-up and loaded while the service runs. It is never linked.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "asr/whisper_api.hpp"
#include "platform/platform.hpp"
#include "platform/shared_library.hpp"

namespace ostrelo::asr {

// The component cannot be used: not found, incomplete, another release, or it refused a
// model or a transcription.
class ComponentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number of samples as the component counts them (an int). Throws ComponentError for
// a clip too long for that count.
int sample_count(std::span<const float> samples);

struct WhisperFunctions {
  whisper::VersionFn version = nullptr;
  whisper::ContextDefaultParamsFn context_default_params = nullptr;
  whisper::InitFromFileFn init_from_file = nullptr;
  whisper::FreeFn free = nullptr;
  whisper::FullDefaultParamsFn full_default_params = nullptr;
  whisper::FullFn full = nullptr;
  whisper::SegmentCountFn segment_count = nullptr;
  whisper::SegmentTextFn segment_text = nullptr;
  whisper::FullLangIdFn full_lang_id = nullptr;
  whisper::LangStrFn lang_str = nullptr;
  whisper::LangMaxIdFn lang_max_id = nullptr;
  whisper::PcmToMelFn pcm_to_mel = nullptr;
  whisper::LangAutoDetectFn lang_auto_detect = nullptr;
  whisper::VadDefaultContextParamsFn vad_default_context_params = nullptr;
  whisper::VadInitFromFileFn vad_init_from_file = nullptr;
  whisper::VadFreeFn vad_free = nullptr;
  whisper::VadDefaultParamsFn vad_default_params = nullptr;
  whisper::VadSegmentsFromSamplesFn vad_segments_from_samples = nullptr;
  whisper::VadSegmentCountFn vad_segment_count = nullptr;
  whisper::VadSegmentTimeFn vad_segment_start = nullptr;
  whisper::VadSegmentTimeFn vad_segment_end = nullptr;
  whisper::VadFreeSegmentsFn vad_free_segments = nullptr;
};

class WhisperLibrary {
 public:
  // Loads the library at `location`, checks that it reports the pinned release and
  // resolves every function the service calls. Throws ComponentError saying which step
  // failed.
  static std::shared_ptr<const WhisperLibrary> open(const std::filesystem::path& location);

  const WhisperFunctions& functions() const { return functions_; }

 private:
  WhisperLibrary(platform::SharedLibrary library, WhisperFunctions functions)
      : library_(std::move(library)), functions_(functions) {}

  platform::SharedLibrary library_;
  WhisperFunctions functions_;
};

// The component's file name: "whisper.dll", "libwhisper.dylib" or "libwhisper.so".
std::string_view component_file_name(platform::Os os);

// Where to look for the component, in order: the setting asr_library when it is set,
// the speech model folder, the folder of the executable (when known), then the bare
// file name for the system's library search.
std::vector<std::filesystem::path> component_locations(
    platform::Os os, const std::optional<std::string>& configured_path,
    const std::filesystem::path& model_dir, const std::filesystem::path& executable_dir);

struct ComponentSearch {
  // From the first location that holds a usable component; nothing when none does.
  std::shared_ptr<const WhisperLibrary> library;
  // One line per location tried: where the component was loaded from, or why not.
  std::vector<std::string> notes;
};

ComponentSearch find_component(const std::vector<std::filesystem::path>& locations);

}  // namespace ostrelo::asr
