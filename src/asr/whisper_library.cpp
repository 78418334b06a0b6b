/*
 * Loads the speech recognition library, refuses any release but the pinned one, and gathers its
 * exported functions into one table of typed pointers. WhisperLibrary::open() does this in a fixed
 * order: load, version check, then lookup of each function, with a failure at any of these steps
 * raised as ComponentError. component_locations() builds the ordered list of candidates, and
 * find_component() tries open() on each until one succeeds, keeping a note of every attempt.
 */
#include "asr/whisper_library.hpp"

#include <limits>

#include <fmt/format.h>


namespace ostrelo::asr {
namespace {

// Fn is deduced from `out`, so the cast takes its signature from the variable passed in. Nothing
// verifies that signature against the library; it has to match the export of that name.
template <typename Fn>
void resolve(const platform::SharedLibrary& library, const char* name, Fn& out) {
  const auto function = library.function(name);
  if (function == nullptr) throw ComponentError(fmt::format("the library has no function {}", name));
  out = reinterpret_cast<Fn>(function);
}

// Checked before anything else is called: another release may lay its structures out
// differently, and handing one over would corrupt memory instead of failing.
void require_pinned_version(const platform::SharedLibrary& library) {
  whisper::VersionFn version = nullptr;
  resolve(library, whisper::kVersion, version);
  const char* reported = version();
  // A string_view must not be built from a null pointer, so a missing version becomes empty text,
  // which fails the comparison below.
  const std::string_view text = reported != nullptr ? reported : "";
  if (text != whisper::kPinnedVersion) {
    throw ComponentError(fmt::format("the library is release {}, the service needs {}",
                                     text.empty() ? "(none)" : text, whisper::kPinnedVersion));
  }
}

// All or nothing: the first missing name throws, so a returned table has no null entry. Names and
// fields are paired by hand, and the compiler cannot catch a swap between fields of one type, such
// as vad_segment_start and vad_segment_end.
WhisperFunctions resolve_functions(const platform::SharedLibrary& library) {
  WhisperFunctions f;
  resolve(library, whisper::kVersion, f.version);
  resolve(library, whisper::kContextDefaultParams, f.context_default_params);
  resolve(library, whisper::kInitFromFile, f.init_from_file);
  resolve(library, whisper::kFree, f.free);
  resolve(library, whisper::kFullDefaultParams, f.full_default_params);
  resolve(library, whisper::kFull, f.full);
  resolve(library, whisper::kSegmentCount, f.segment_count);
  resolve(library, whisper::kSegmentText, f.segment_text);
  resolve(library, whisper::kFullLangId, f.full_lang_id);
  resolve(library, whisper::kLangStr, f.lang_str);
  resolve(library, whisper::kLangMaxId, f.lang_max_id);
  resolve(library, whisper::kPcmToMel, f.pcm_to_mel);
  resolve(library, whisper::kLangAutoDetect, f.lang_auto_detect);
  resolve(library, whisper::kVadDefaultContextParams, f.vad_default_context_params);
  resolve(library, whisper::kVadInitFromFile, f.vad_init_from_file);
  resolve(library, whisper::kVadFree, f.vad_free);
  resolve(library, whisper::kVadDefaultParams, f.vad_default_params);
  resolve(library, whisper::kVadSegmentsFromSamples, f.vad_segments_from_samples);
  resolve(library, whisper::kVadSegmentCount, f.vad_segment_count);
  resolve(library, whisper::kVadSegmentStart, f.vad_segment_start);
  resolve(library, whisper::kVadSegmentEnd, f.vad_segment_end);
  resolve(library, whisper::kVadFreeSegments, f.vad_free_segments);
  return f;
}

}  // namespace

std::shared_ptr<const WhisperLibrary> WhisperLibrary::open(const std::filesystem::path& location) {
  // The lambda lets `library` be initialised from a call that may throw while turning the failure
  // into ComponentError, the one type find_component() catches.
  platform::SharedLibrary library = [&] {
    try {
      return platform::SharedLibrary::open(location);
    } catch (const std::exception& e) {
      throw ComponentError(e.what());
    }
  }();
  require_pinned_version(library);
  const WhisperFunctions functions = resolve_functions(library);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const WhisperLibrary>(new WhisperLibrary(std::move(library), functions));
}

int sample_count(std::span<const float> samples) {
  // Compared before the cast, which would otherwise give a wrong, possibly negative count. The
  // limit of 2,147,483,647 samples is about 37 hours at 16 kHz.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw ComponentError("the clip is too long for the speech recognition component");
  }
  return static_cast<int>(samples.size());
}

std::string_view component_file_name(platform::Os os) {
  switch (os) {
    case platform::Os::windows: return "whisper.dll";
    case platform::Os::macos: return "libwhisper.dylib";
    case platform::Os::other: break;
  }
  return "libwhisper.so";
}

std::vector<std::filesystem::path> component_locations(
    platform::Os os, const std::optional<std::string>& configured_path,
    const std::filesystem::path& model_dir, const std::filesystem::path& executable_dir) {
  const auto file_name = platform::path_from_utf8(component_file_name(os));
  std::vector<std::filesystem::path> locations;
  // An empty setting counts as unset. A set one is used as it stands, with no file name appended,
  // so it has to name the library file and not its folder.
  if (configured_path && !configured_path->empty()) {
    locations.push_back(platform::path_from_utf8(*configured_path));
  }
  locations.push_back(model_dir / file_name);
  // Joining an empty folder would give the bare file name, which is added below anyway.
  if (!executable_dir.empty()) locations.push_back(executable_dir / file_name);
  locations.push_back(file_name);
  return locations;
}

ComponentSearch find_component(const std::vector<std::filesystem::path>& locations) {
  ComponentSearch search;
  for (const auto& location : locations) {
    const std::string shown = platform::path_to_utf8(location);
    try {
      search.library = WhisperLibrary::open(location);
      search.notes.push_back(fmt::format("[ASR] 语音识别组件已加载: {}", shown));
      // The first usable library ends the search, so success at the third location leaves two
      // failure notes followed by one success note.
      return search;
    } catch (const ComponentError& e) {
      search.notes.push_back(fmt::format("[ASR] 语音识别组件不可用 ({}): {}", shown, e.what()));
    }
  }
  return search;
}

}  // namespace ostrelo::asr
