// Speech synthesis of one subtitle line: the engine interface the endpoint holds, and
// the engine over the Edge online voices with its voice-setting texts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tts/voice_client.hpp"

namespace ostrelo::tts {

class TTSEngine {
 public:
  virtual ~TTSEngine() = default;
  // The complete MP3 audio of the text, never empty. Throws TtsArgumentError when the
  // input cannot be synthesised and TtsRuntimeError when synthesis fails.
  virtual asio::awaitable<std::string> synthesize(std::string text, std::string voice, double rate,
                                                  std::int64_t pitch, std::int64_t volume) = 0;
};

class EdgeTTSEngine final : public TTSEngine {
 public:
  // Attempts in all, the first one included.
  static constexpr int MAX_RETRIES = 2;
  // The pause after attempt n is RETRY_DELAY * n.
  static constexpr std::chrono::milliseconds RETRY_DELAY{500};

  explicit EdgeTTSEngine(std::shared_ptr<VoiceClient> client);

  asio::awaitable<std::string> synthesize(std::string text, std::string voice, double rate,
                                          std::int64_t pitch, std::int64_t volume) override;

 private:
  std::shared_ptr<VoiceClient> client_;
};

// The speaking-rate multiplier as the voice service takes it: (rate - 1) * 100
// truncated toward zero, "+" in front when rate >= 1 ("+19%", "-19%", "0%"). Throws
// TtsArgumentError when that product is not finite or does not fit a 64-bit integer.
std::string rate_text(double rate);
// "+{pitch}Hz" or "{pitch}Hz" for a negative offset.
std::string pitch_text(std::int64_t pitch);
// "+{volume}%" or "{volume}%" for a negative offset.
std::string volume_text(std::int64_t volume);

// CJK Unified Ideographs and their Extension A; nothing else.
bool is_cjk_ideograph(char32_t cp);

// True when an English voice ("en-...") is asked to read a text of which more than
// 30 % of the trimmed length are CJK ideographs.
bool english_voice_for_chinese_text(std::string_view text, std::string_view voice);

}  // namespace ostrelo::tts
