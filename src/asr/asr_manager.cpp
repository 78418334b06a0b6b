/*
 * Turns base64 WAV clips into text with a whisper model that is loaded on request. Construction
 * searches for the component library; ensure_model then fetches the model file if it is missing,
 * loads it and publishes it together with the voice activity filter, and transcribe works on
 * whichever model is published at that moment. The published model is a shared pointer behind a
 * mutex, so a load can replace it while a transcription still uses the old one. Expected refusals
 * come back as JSON with "ok" false, whereas failures of download, loading or transcription leave
 * as exceptions.
 */
#include "asr/asr_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "asr/asr_log.hpp"
#include "asr/model_download.hpp"
#include "asr/voice_activity.hpp"
#include "asr/wav_reader.hpp"
#include "asr/whisper_library.hpp"
#include "asr/whisper_model.hpp"
#include "core/base64.hpp"
#include "core/echo.hpp"
#include "core/number_setting.hpp"
#include "core/unicode.hpp"
#include "platform/platform.hpp"

namespace ostrelo::asr {
namespace {

constexpr std::string_view kNotInstalledForLoad = "faster-whisper not installed (ASR pack required)";
constexpr std::string_view kNotInstalled = "faster-whisper not installed";
constexpr std::string_view kNotLoaded = "model not loaded (call /api/v1/asr/model first)";

// Size caps handed to the downloads: 1 GiB for a speech model and, below, 64 MiB for the voice
// activity model.
constexpr std::uint64_t kMaxModelBytes = 1ull << 30;
constexpr std::uint64_t kMaxVadModelBytes = 64ull << 20;
// The magnitude of the lowest 16-bit sample: -32768 becomes exactly -1, and 32767 stays just below
// 1.
constexpr double kFullScale = 32768.0;

Json failure(std::string_view error) { return Json{{"ok", false}, {"error", error}}; }

Json loaded_result(std::string_view size) { return Json{{"ok", true}, {"modelSize", size}}; }

bool is_supported(std::string_view size) {
  return std::find(SUPPORTED_SIZES.begin(), SUPPORTED_SIZES.end(), size) != SUPPORTED_SIZES.end();
}

// Joins two little-endian bytes. They go through unsigned char so that a byte of 0x80 or more is
// not sign-extended over its neighbour: 0x00 0x80 gives 0x8000, which is -32768. The caller keeps
// the index within the data.
std::int16_t sample_at(std::string_view frames, std::size_t index) {
  const auto low = static_cast<unsigned char>(frames[index * 2]);
  const auto high = static_cast<unsigned char>(frames[index * 2 + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
}

// Each frame's mean over its channels, truncated toward zero, scaled to [-1, 1).
std::vector<float> mono_samples(const WavClip& clip) {
  const auto channels = static_cast<std::size_t>(clip.channels);
  // Two bytes to a sample; the divisions round down, so an incomplete frame at the end is dropped.
  // With 2 channels, 11 bytes hold 5 samples and give 2 frames.
  std::vector<float> out(clip.frames.size() / 2 / channels);
  for (std::size_t frame = 0; frame < out.size(); ++frame) {
    std::int64_t sum = 0;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      sum += sample_at(clip.frames, frame * channels + channel);
    }
    // The channel count is made signed for the division; with an unsigned divisor a negative sum
    // would turn into a huge positive number. Samples -3 and 0 give -1. A mean of 16-bit values
    // fits 16 bits again.
    const auto mean = static_cast<std::int16_t>(sum / static_cast<std::int64_t>(channels));
    out[frame] = static_cast<float>(mean / kFullScale);
  }
  return out;
}

// The segments' texts, each trimmed, the empty ones left out, joined with one space.
std::string joined_text(const std::vector<std::string>& segments) {
  // The space goes in front of a text that follows another, so none is left at either end: " Hello
  // ", "  " and "world" give "Hello world".
  std::string text;
  for (const auto& segment : segments) {
    const std::string_view trimmed = unicode::trim(segment);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += ' ';
    text += trimmed;
  }
  return text;
}

// Keeps three decimals, 0.98765 becoming 0.988. A missing, infinite or NaN value is answered as 0,
// since JSON has no way to write the last two.
double rounded_probability(const std::optional<float>& probability) {
  if (!probability || !std::isfinite(*probability)) return 0.0;
  return std::round(static_cast<double>(*probability) * 1000.0) / 1000.0;
}

// The executable's folder; empty when the system cannot tell, which leaves that place out.
std::filesystem::path executable_dir() {
  try {
    return platform::executable_path().parent_path();
  } catch (const std::exception& e) {
    logger()->debug("[ASR] 无法确定程序所在目录: {}", e.what());
    return {};
  }
}

ComponentSearch find_configured_component(const Config& config,
                                          const std::filesystem::path& model_dir) {
  const Json setting = config.get("asr_library");
  std::optional<std::string> configured;
  // A setting that is not a string counts as not set, and the search goes on with the other
  // places.
  if (setting.is_string()) configured = setting.get<std::string>();
  return find_component(
      component_locations(platform::current_os(), configured, model_dir, executable_dir()));
}

}  // namespace

std::string model_file_name(std::string_view size) { return fmt::format("ggml-{}-q8_0.bin", size); }

std::string component_language(std::string_view language) {
  // When there is no separator, find_first_of returns npos and substr keeps the whole text.
  // "zh-CN" gives "zh", "EN_us" gives "en" and "ja" stays as it is.
  return unicode::ascii_lower(language.substr(0, language.find_first_of("-_")));
}

// Delegates to the constructor below, so the component search is already done when the proxy is
// logged.
ASRManager::ASRManager(const Config& config)
    : ASRManager(config, platform::detect_system_proxy()) {
  if (proxy_) logger()->info("[ASR] 模型下载使用系统代理: {}", proxy_->display());
}

ASRManager::ASRManager(const Config& config, std::optional<platform::ProxyAddress> proxy)
    : config_(config), proxy_(std::move(proxy)), model_dir_(config.cache_dir() / "asr") {
  // The notes are kept rather than logged; log_detection_once writes them later.
  ComponentSearch search = find_configured_component(config, model_dir_);
  library_ = std::move(search.library);
  detection_notes_ = std::move(search.notes);
}

ASRManager::~ASRManager() = default;

// Hands out a shared pointer copied under the lock. The caller can go on using that model without
// the lock, even after replace_loaded has published another.
std::shared_ptr<const ASRManager::LoadedModel> ASRManager::loaded() const {
  std::lock_guard lock(loaded_mutex_);
  return loaded_;
}

void ASRManager::replace_loaded(std::shared_ptr<const LoadedModel> next) {
  std::shared_ptr<const LoadedModel> previous;
  {
    std::lock_guard lock(loaded_mutex_);
    // The new model is complete before this call, so the lock covers no more than a pointer
    // exchange and readers never wait for a load.
    previous = std::exchange(loaded_, std::move(next));
  }
  // `previous` goes here, outside the lock; a transcription still running keeps it alive.
}

bool ASRManager::model_ready() const { return loaded() != nullptr; }

// The service is assembled before its log file is set up, so what the search found is
// logged when the feature is first used, where it reaches the log file.
void ASRManager::log_detection_once() const {
  std::call_once(detection_logged_, [this] {
    for (const auto& note : detection_notes_) logger()->debug("{}", note);
  });
}

Json ASRManager::status() const {
  log_detection_once();
  // Taken once, so that modelReady and modelSize describe the same model even if a load finishes
  // in between.
  const auto current = loaded();
  Json sizes = Json::array();
  for (const auto size : SUPPORTED_SIZES) sizes.push_back(size);
  Json out = Json::object();
  out["available"] = available();
  out["modelReady"] = current != nullptr;
  out["modelSize"] = current ? Json(current->size) : Json(nullptr);
  out["modelDir"] = platform::path_to_utf8(model_dir_);
  out["supportedSizes"] = std::move(sizes);
  return out;
}

// The checks run from cheap to costly, and asking for the size already loaded returns at once.
// Otherwise the new model is loaded before the old one is let go: a failed load leaves the old one
// in use, and both can be in memory for a while.
Json ASRManager::ensure_model(std::string_view size) {
  log_detection_once();
  if (!available()) return failure(kNotInstalledForLoad);
  if (!is_supported(size)) return failure("unsupported size: " + echoed(size));
  if (const auto current = loaded(); current && current->size == size) return loaded_result(size);

  // The download below writes into this folder; an existing folder is no error.
  std::filesystem::create_directories(model_dir_);
  logger()->info("[ASR] 加载模型 {}（首次需下载 ~150-500MB）", size);
  auto model = load_model_file(size);
  fetch_vad_model_once();
  // voice_activity_ is read after fetch_vad_model_once, whose call_once makes the finished result
  // visible to this thread. It stays null when the filter could not be had.
  replace_loaded(std::make_shared<const LoadedModel>(
      LoadedModel{std::string(size), std::move(model), voice_activity_}));
  logger()->info("[ASR] 模型 {} 就绪", size);
  return loaded_result(size);
}

int transcription_threads(const Config& config) {
  constexpr std::int64_t kMostThreads = 16;
  // The fallback 0 lies outside the accepted range of 1 to 16, so it cannot be confused with a
  // configured count.
  return static_cast<int>(whole_number_setting(config, "asr_threads", 0, 1, kMostThreads));
}

Json ASRManager::transcribe(std::string_view audio_base64,
                            const std::optional<std::string>& language) {
  log_detection_once();
  if (!available()) return failure(kNotInstalled);
  // This one snapshot supplies both the model and its filter, so a change of model during the call
  // does not mix the two.
  const auto current = loaded();
  if (!current) return failure(kNotLoaded);

  std::vector<float> samples;
  try {
    samples = _wav_base64_to_float32(audio_base64);
  } catch (const std::invalid_argument& e) {
    // Reports unusable input as an answer. The handler covers the decoding alone, so a failure
    // inside the model is not passed off as bad audio.
    return failure(fmt::format("invalid audio: {}", e.what()));
  }

  TranscribeOptions options;
  // A missing or empty language, or "auto", leaves options.language at its default.
  if (language && !language->empty() && *language != "auto") {
    options.language = component_language(*language);
  }
  options.voice_activity = current->voice_activity;
  options.threads = transcription_threads(config_);
  const Transcript transcript = current->model->transcribe(samples, options);

  Json out = Json::object();
  out["ok"] = true;
  out["text"] = joined_text(transcript.segments);
  out["language"] = transcript.language;
  out["languageProbability"] = rounded_probability(transcript.language_probability);
  return out;
}

std::vector<float> ASRManager::_wav_base64_to_float32(std::string_view audio_base64) {
  const std::string bytes = base64::decode(audio_base64);
  const WavClip clip = read_wav(bytes);
  // Checked before the samples are read, because sample_at takes two bytes for each: other widths
  // would be cut at the wrong places and give noise.
  if (clip.sample_width != 2) {
    throw WavError(fmt::format("expect 16-bit WAV, got sample_width={}", clip.sample_width));
  }
  return mono_samples(clip);
}

std::string ASRManager::base_url(std::string_view key, std::string_view fallback) const {
  // Kept in a local because url may be a view into its text; the result is copied into a string of
  // its own before the local goes.
  const Json value = config_.get(key);
  std::string_view url = fallback;
  if (value.is_string() && !unicode::is_blank(value.get_ref<const std::string&>())) {
    url = unicode::trim(value.get_ref<const std::string&>());
  }
  while (url.ends_with('/')) url.remove_suffix(1);
  // Without its trailing slashes the base can be joined to a file name with a single "/". A blank
  // or non-text setting has left the fallback in place.
  return std::string(url);
}

// A file that was downloaded just now and that the component cannot load is removed, so
// that the next load fetches it anew instead of failing on it for good.
std::shared_ptr<WhisperModel> ASRManager::load_model_file(std::string_view size) const {
  const std::string name = model_file_name(size);
  const auto file = model_dir_ / platform::path_from_utf8(name);
  std::error_code ec;
  // With the error code form, a file that cannot be examined counts as missing and is downloaded
  // instead of throwing here.
  const bool downloaded = !std::filesystem::is_regular_file(file, ec);
  if (downloaded) {
    const std::string url = base_url("asr_model_base_url", kDefaultModelBaseUrl) + "/" + name;
    download_file(url, file, DownloadOptions{proxy_, kMaxModelBytes});
  }
  try {
    return std::make_shared<WhisperModel>(library_, file);
  } catch (const ComponentError&) {
    // A file that was there beforehand is kept, even if it does not load. The removal reports
    // through ec, so that a failure to delete does not replace the loading error that is thrown
    // on.
    if (downloaded) std::filesystem::remove(file, ec);
    throw;
  }
}

// Once per process: when the filter cannot be had, clips are transcribed without it and
// the reason is logged this one time.
void ASRManager::fetch_vad_model_once() {
  // The exception is caught inside the callable on purpose: call_once treats one that escapes as
  // not done, and the next model load would try the download again.
  std::call_once(vad_fetched_, [this] {
    try {
      voice_activity_ = load_voice_activity_filter();
    } catch (const std::exception& e) {
      logger()->warn("[ASR] 无法获取语音活动检测模型，转写时不使用该过滤: {}", e.what());
    }
  });
}

// A file the component cannot load is removed, so that the next run of the service
// fetches it anew.
std::shared_ptr<VoiceActivityFilter> ASRManager::load_voice_activity_filter() const {
  const auto file = model_dir_ / platform::path_from_utf8(kVadModelFileName);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    const std::string url =
        base_url("asr_vad_base_url", kDefaultVadBaseUrl) + "/" + std::string(kVadModelFileName);
    download_file(url, file, DownloadOptions{proxy_, kMaxVadModelBytes});
  }
  try {
    // The thread count is read here once, for the life of the filter, while transcribe reads the
    // setting anew for each clip.
    return std::make_shared<VoiceActivityFilter>(library_, file, transcription_threads(config_));
  } catch (const ComponentError&) {
    // Unlike a speech model, the file is removed even if it was not downloaded just now. The error
    // thrown on ends as the warning in fetch_vad_model_once.
    std::filesystem::remove(file, ec);
    throw;
  }
}

}  // namespace ostrelo::asr
