#include "tts/default_voice_client.hpp"

namespace ostrelo::tts {
namespace {

// Stand-in until the Edge voice client is part of the build: every request fails as a
// network failure, which the endpoint answers with 502.
class UnavailableVoiceClient final : public VoiceClient {
 public:
  std::unique_ptr<VoiceStream> open(VoiceRequest) override {
    throw TtsRuntimeError("EDGE_TTS_NETWORK_ERROR: the Edge voice client is not available");
  }
};

}  // namespace

std::shared_ptr<VoiceClient> make_default_voice_client(Config&) {
  return std::make_shared<UnavailableVoiceClient>();
}

}  // namespace ostrelo::tts
