/*
 * Turns one line of text into audio by reading a stream from the voice client, and tries again
 * after a pause when an attempt fails or brings nothing. The numeric settings first become the
 * signed texts that a request carries, so a rate that cannot be expressed ends the call before a
 * stream is opened. Each attempt reports its audio or its failure as a value, which leaves the
 * choice between returning and retrying to one loop. Once the attempts are used up, the text of
 * the last failure is thrown.
 */
#include "tts/tts_engine.hpp"

#include <cmath>
#include <optional>

#include "core/async.hpp"
#include "core/echo.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace ostrelo::tts {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("tts");
  return instance;
}

// Put before both kinds of failure that the retry loop records, so the error thrown at the end
// starts with this code either way.
constexpr std::string_view kNetworkError = "EDGE_TTS_NETWORK_ERROR: ";
constexpr std::string_view kNoAudio = "未收到音频数据";
// How much of the text an attempt's log line shows, in code points.
constexpr std::size_t kLoggedTextLength = 50;

// A negative number brings its own minus sign and zero counts as positive: 0 with "Hz" gives
// "+0Hz", -5 gives "-5Hz".
std::string signed_offset(std::int64_t value, std::string_view unit) {
  return (value >= 0 ? "+" : "") + std::to_string(value) + std::string(unit);
}

// What one attempt produced: the audio, or the text of why it has none.
struct Attempt {
  std::string audio;
  std::optional<std::string> failure;
};

// Opens one stream and reads it to its end. A request that cannot be set up is no
// network failure: its error leaves at once, so that it ends the call unretried.
asio::awaitable<Attempt> attempt_once(VoiceClient& client, VoiceRequest request) {
  const auto stream = client.open(std::move(request));
  Attempt attempt;
  try {
    while (auto chunk = co_await stream->next()) {
      if (chunk->type == "audio") attempt.audio += chunk->data;
    }
  } catch (const NoAudioError&) {
    // Audio of earlier parts is dropped as well. With neither audio nor failure set, the caller
    // reports the attempt as one without audio.
    attempt.audio.clear();
  } catch (const std::exception& e) {
    attempt.failure = e.what();
  } catch (...) {
    attempt.failure = "unknown failure";
  }
  if (attempt.failure) attempt.audio.clear();
  co_return attempt;
}

}  // namespace

std::string rate_text(double rate) {
  const double percent = std::trunc((rate - 1.0) * 100.0);
  // 2^63: the first value beyond a signed 64-bit integer; -2^63 itself still fits.
  constexpr double kLimit = 9223372036854775808.0;
  // Tested before the cast, because converting a double that is NaN or out of range to an integer
  // is undefined behaviour.
  if (!std::isfinite(percent) || percent >= kLimit || percent < -kLimit) {
    throw TtsArgumentError("INVALID_RATE: " + json_text::number_text(rate));
  }
  const auto whole = static_cast<std::int64_t>(percent);
  // The sign follows the rate, not the truncated number: 1.0 gives "+0%", while 0.999 gives -0.1,
  // truncated to zero, and so "0%".
  return (rate >= 1.0 ? "+" : "") + std::to_string(whole) + "%";
}

std::string pitch_text(std::int64_t pitch) { return signed_offset(pitch, "Hz"); }

std::string volume_text(std::int64_t volume) { return signed_offset(volume, "%"); }

bool is_cjk_ideograph(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF);
}

bool english_voice_for_chinese_text(std::string_view text, std::string_view voice) {
  if (!voice.starts_with("en-")) return false;
  const std::size_t length = unicode::code_point_count(unicode::trim(text));
  if (length == 0) return false;
  std::size_t ideographs = 0;
  unicode::for_each_code_point(text, [&](char32_t cp) {
    if (is_cjk_ideograph(cp)) ++ideographs;
  });
  // ideographs / length > 0.3, in integers so that exactly 30 % stays below.
  return ideographs * 10 > length * 3;
}

EdgeTTSEngine::EdgeTTSEngine(std::shared_ptr<VoiceClient> client) : client_(std::move(client)) {}

asio::awaitable<std::string> EdgeTTSEngine::synthesize(std::string text, std::string voice,
                                                       double rate, std::int64_t pitch,
                                                       std::int64_t volume) {
  if (unicode::is_blank(text)) throw TtsArgumentError("EMPTY_TEXT");
  if (english_voice_for_chinese_text(text, voice)) {
    logger()->warn("用户选择了英文音色 {} 但文本为中文，建议使用中文音色", echoed(voice));
  }
  const std::string rate_str = rate_text(rate);
  const std::string pitch_str = pitch_text(pitch);
  const std::string volume_str = volume_text(volume);
  const std::string_view logged_text = unicode::first_code_points(text, kLoggedTextLength);
  const std::string logged_voice = echoed(voice);

  std::string last_error;
  for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
    logger()->info("edge-tts 合成 (尝试 {}/{}): voice={}, rate={}, pitch={}, text={}...", attempt,
                   MAX_RETRIES, logged_voice, rate_str, pitch_str, logged_text);
    // Text and voice are copied, not moved, because a further attempt needs them again.
    VoiceRequest request{std::string(unicode::trim(text)), voice, rate_str, pitch_str, volume_str};
    Attempt result = co_await attempt_once(*client_, std::move(request));
    if (result.failure) {
      last_error = std::string(kNetworkError) + *result.failure;
      logger()->warn("edge-tts 第 {} 次尝试失败: {}", attempt, *result.failure);
    } else if (!result.audio.empty()) {
      logger()->info("edge-tts 合成完成: {} bytes", result.audio.size());
      co_return std::move(result.audio);
    } else {
      last_error = std::string(kNetworkError) + std::string(kNoAudio);
      logger()->warn("edge-tts 第 {} 次尝试未返回音频数据", attempt);
    }
    // With two attempts there is one pause, of 500 ms; none follows the last attempt.
    if (attempt < MAX_RETRIES) co_await sleep_for(RETRY_DELAY * attempt);
  }
  logger()->error("edge-tts 合成最终失败 ({} 次尝试后)", MAX_RETRIES);
  throw TtsRuntimeError(last_error);
}

}  // namespace ostrelo::tts
