// The streaming client of the Edge online voices: one WebSocket connection per part of
// the text (wss:// with a verified certificate, or ws://), through the user's proxy
// when one was found, opened by the platform's transport (tts/voice_socket.hpp). Its
// streams yield "audio" chunks (MP3 bytes, in order) and "metadata" chunks (the word
// timings, JSON text), and end after the last part's turn.end. Failures of the connection or of the service, time-outs included, are
// thrown by next() as TtsRuntimeError with a text that says what went wrong.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "platform/proxy.hpp"
#include "tts/voice_client.hpp"

namespace ostrelo::tts {

struct EdgeVoiceOptions {
  // The proxy to open an HTTP CONNECT tunnel through; none means direct connections.
  // Addresses of this machine itself are always reached directly.
  std::optional<platform::ProxyAddress> proxy;
  // The wall clock of the Sec-MS-GEC token; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // PEM certificates trusted beside the system's roots (a local authority in tests).
  // Not on Windows, where the system's store alone is trusted: the client is refused
  // there with std::invalid_argument when any are given.
  std::string extra_trusted_pem;
};

// Reads its settings from `config` whenever a request is opened:
//   edge_tts_endpoint                  ws:// or wss:// address of the service
//   edge_tts_client_token              the public trusted client token
//   edge_tts_client_version            Sec-MS-GEC-Version; the User-Agent follows it
//   edge_tts_connect_timeout_seconds   resolving, connecting, tunnel, TLS and handshake (10)
//   edge_tts_receive_timeout_seconds   longest wait for the next message (60)
// A handshake refused with 403 is repeated once after correcting the clock skew from the
// server's Date header; the correction is kept for later requests.
class EdgeVoiceClient final : public VoiceClient {
 public:
  // Detects the system proxy once, now.
  explicit EdgeVoiceClient(const Config& config);
  EdgeVoiceClient(const Config& config, EdgeVoiceOptions options);
  ~EdgeVoiceClient() override;

  EdgeVoiceClient(const EdgeVoiceClient&) = delete;
  EdgeVoiceClient& operator=(const EdgeVoiceClient&) = delete;

  // Throws TtsArgumentError when nothing is left to speak once control characters are
  // blanked, TtsRuntimeError when a setting is unusable. Connects at the first next().
  std::unique_ptr<VoiceStream> open(VoiceRequest request) override;

  // The correction added to the local clock for the token, learnt from refused handshakes.
  std::chrono::seconds clock_skew() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrelo::tts
