// A voice client that plays back prepared streams instead of reaching a voice service,
// and records what it was asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tts/voice_client.hpp"

namespace ostrelo::testing_support {

// One stream: its chunks, then the end or a failure.
struct VoiceScript {
  std::vector<tts::VoiceChunk> chunks;
  std::optional<std::string> failure;  // thrown from next() after the chunks
  std::exception_ptr open_error;       // thrown from open() instead of giving a stream
  std::chrono::milliseconds pause{0};  // waited (sleep_for) before each chunk

  static VoiceScript audio(std::vector<std::string> parts);
  static VoiceScript silent();
  static VoiceScript broken(std::vector<std::string> parts, std::string failure);
};

class ScriptedVoiceClient final : public tts::VoiceClient {
 public:
  // Streams are played in order; once they run out, every request gets `fallback`.
  explicit ScriptedVoiceClient(VoiceScript fallback = VoiceScript::audio({"ID3-audio"}),
                               std::deque<VoiceScript> scripts = {});

  std::unique_ptr<tts::VoiceStream> open(tts::VoiceRequest request) override;

  std::vector<tts::VoiceRequest> requests() const;
  int opened() const { return opened_; }

  // While held, streams wait before their first chunk until release() (used to keep
  // many requests in flight at once).
  void hold() { held_ = true; }
  void release() { held_ = false; }

 private:
  class Stream;

  mutable std::mutex mutex_;
  VoiceScript fallback_;
  std::deque<VoiceScript> scripts_;
  std::vector<tts::VoiceRequest> requests_;
  std::atomic<int> opened_{0};
  std::atomic<bool> held_{false};
};

}  // namespace ostrelo::testing_support
