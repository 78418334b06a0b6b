/*
 * Plays prepared voice streams: open() records the request, takes the next script or else the
 * fallback, and moves it into a Stream that next() steps through. The streams refer to the
 * client's `held_` flag, so the client must outlive them.
 */
#include "scripted_voice_client.hpp"

#include "core/async.hpp"

namespace ostrelo::testing_support {

VoiceScript VoiceScript::audio(std::vector<std::string> parts) {
  VoiceScript script;
  for (auto& part : parts) script.chunks.push_back({"audio", std::move(part)});
  return script;
}

VoiceScript VoiceScript::silent() { return VoiceScript{}; }

// The parts are delivered first; the failure comes from the next() call after the last one.
VoiceScript VoiceScript::broken(std::vector<std::string> parts, std::string failure) {
  VoiceScript script = audio(std::move(parts));
  script.failure = std::move(failure);
  return script;
}

class ScriptedVoiceClient::Stream final : public tts::VoiceStream {
 public:
  Stream(VoiceScript script, const std::atomic<bool>& held)
      : script_(std::move(script)), held_(held) {}

  // Both waits suspend the coroutine instead of blocking its thread, so other streams on the same
  // loop go on. The hold is checked at every call, and the pause also comes before the end or the
  // failure.
  asio::awaitable<std::optional<tts::VoiceChunk>> next() override {
    while (held_) co_await sleep_for(std::chrono::milliseconds(20));
    if (script_.pause.count() > 0) co_await sleep_for(script_.pause);
    if (position_ < script_.chunks.size()) co_return script_.chunks[position_++];
    if (script_.failure) throw std::runtime_error(*script_.failure);
    co_return std::nullopt;
  }

 private:
  VoiceScript script_;
  const std::atomic<bool>& held_;
  std::size_t position_ = 0;
};

ScriptedVoiceClient::ScriptedVoiceClient(VoiceScript fallback, std::deque<VoiceScript> scripts)
    : fallback_(std::move(fallback)), scripts_(std::move(scripts)) {}

std::unique_ptr<tts::VoiceStream> ScriptedVoiceClient::open(tts::VoiceRequest request) {
  VoiceScript script;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    // The fallback is copied because it serves again; a queued script is used once and can be
    // moved out.
    if (scripts_.empty()) {
      script = fallback_;
    } else {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
  }
  // Counted before the error is thrown, so refused openings are included.
  ++opened_;
  if (script.open_error) std::rethrow_exception(script.open_error);
  return std::make_unique<Stream>(std::move(script), held_);
}

std::vector<tts::VoiceRequest> ScriptedVoiceClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace ostrelo::testing_support
