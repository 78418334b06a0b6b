// The speech recognition manager: finds the optional component once at start-up, loads
// one Whisper model on request (downloading its file on first use) and transcribes WAV
// clips with it. Expected failures come back as result dictionaries ("ok": false with
// an "error" text); failures inside the component are thrown.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "platform/proxy.hpp"

namespace ostrelo::asr {

class VoiceActivityFilter;
class WhisperLibrary;
class WhisperModel;

inline constexpr std::array<std::string_view, 3> SUPPORTED_SIZES = {"tiny", "base", "small"};
inline constexpr std::string_view DEFAULT_SIZE = "base";

// Default of asr_model_base_url: where the model files are fetched from.
inline constexpr std::string_view kDefaultModelBaseUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
// Default of asr_vad_base_url: where the voice-activity filter's model file is fetched from.
inline constexpr std::string_view kDefaultVadBaseUrl =
    "https://huggingface.co/ggml-org/whisper-vad/resolve/main";
inline constexpr std::string_view kVadModelFileName = "ggml-silero-v5.1.2.bin";

// The model file of a size: 8-bit weights, what the compute type "int8" asks for.
std::string model_file_name(std::string_view size);

// The threads a transcription and its voice-activity filter compute with, from the
// setting asr_threads (a whole number from 1 to 16); 0, the component's own choice, when
// it is unset or out of range. The component's threads wait for each other busily, so
// more of them than free cores slow a transcription down instead of speeding it up.
int transcription_threads(const Config& config);

// The code handed to the component for a language of the extension: the language part of
// a tag in lower case ("zh-CN" gives "zh").
std::string component_language(std::string_view language);

class ASRManager {
 public:
  // Looks for the component (setting asr_library, then the speech model folder, the
  // executable's folder and the system's search) and detects the user's proxy. Where the
  // component was found, or why not, is logged at debug level at the first call of
  // status, ensure_model or transcribe.
  explicit ASRManager(const Config& config);
  // The same with the proxy for downloads given (none: direct).
  ASRManager(const Config& config, std::optional<platform::ProxyAddress> proxy);
  ~ASRManager();

  ASRManager(const ASRManager&) = delete;
  ASRManager& operator=(const ASRManager&) = delete;

  bool available() const { return library_ != nullptr; }
  bool model_ready() const;
  const std::filesystem::path& model_dir() const { return model_dir_; }

  // {"available", "modelReady", "modelSize", "modelDir", "supportedSizes"}.
  Json status() const;

  // Loads the model of this size unless it is the one loaded. Blocks, for minutes when the
  // file must be downloaded first. A failed download or load is thrown and leaves the
  // model loaded before in place.
  Json ensure_model(std::string_view size = DEFAULT_SIZE);

  // Transcribes a base64 WAV clip (16-bit PCM, 16 kHz) with the loaded model. A running
  // transcription keeps the model it started with, whatever loads meanwhile.
  Json transcribe(std::string_view audio_base64,
                  const std::optional<std::string>& language = std::nullopt);

  // The clip's samples as mono floats from -1 to just under 1: frames averaged over the
  // channels (truncated toward zero), divided by 32768. Throws std::invalid_argument
  // (base64::DecodeError, WavError) with the reason; the sample rate is not read.
  static std::vector<float> _wav_base64_to_float32(std::string_view audio_base64);

 private:
  struct LoadedModel {
    std::string size;
    std::shared_ptr<WhisperModel> model;
    std::shared_ptr<VoiceActivityFilter> voice_activity;  // none: clips are not filtered
  };

  std::shared_ptr<const LoadedModel> loaded() const;
  void replace_loaded(std::shared_ptr<const LoadedModel> next);
  std::shared_ptr<WhisperModel> load_model_file(std::string_view size) const;
  void fetch_vad_model_once();
  std::shared_ptr<VoiceActivityFilter> load_voice_activity_filter() const;
  void log_detection_once() const;
  std::string base_url(std::string_view key, std::string_view fallback) const;

  const Config& config_;
  std::optional<platform::ProxyAddress> proxy_;
  std::filesystem::path model_dir_;
  std::shared_ptr<const WhisperLibrary> library_;
  std::vector<std::string> detection_notes_;
  mutable std::once_flag detection_logged_;

  mutable std::mutex loaded_mutex_;  // held only to copy or replace the pointer
  std::shared_ptr<const LoadedModel> loaded_;
  std::once_flag vad_fetched_;
  std::shared_ptr<VoiceActivityFilter> voice_activity_;  // set once, by fetch_vad_model_once
};

}  // namespace ostrelo::asr
