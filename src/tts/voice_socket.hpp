// The WebSocket that carries the voice service's protocol: connect (with the request
// target, query and headers of the handshake), send a text message, receive one
// message, close. Outside Windows it is built on Beast with OpenSSL
// (voice_socket_openssl.cpp), on Windows on WinHTTP's WebSocket
// (voice_socket_winhttp.cpp). What the messages say is the shared protocol code's
// (edge_protocol.hpp, edge_voice_client.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/proxy.hpp"
#include "tts/edge_protocol.hpp"
#include "tts/voice_client.hpp"

namespace ostrelo::tts {

// One connection to open.
struct VoiceConnectRequest {
  edge::Endpoint endpoint;  // ws:// or wss://, host and port
  std::string target;       // path and query of the handshake
  std::vector<std::pair<std::string, std::string>> headers;  // besides the upgrade's own
  // Resolving, connecting, the proxy's tunnel, TLS and the handshake, together.
  std::chrono::steady_clock::duration connect_timeout;
  // The longest wait for the next message.
  std::chrono::steady_clock::duration receive_timeout;
};

struct VoiceMessage {
  std::string payload;
  bool binary = false;
};

// The handshake was answered with an HTTP status instead of the upgrade.
class HandshakeRefused : public TtsRuntimeError {
 public:
  HandshakeRefused(unsigned status, std::string_view reason, std::optional<edge::Clock::time_point> server_date);

  unsigned status() const { return status_; }
  // The server's Date header, when it sent one that reads.
  const std::optional<edge::Clock::time_point>& server_date() const { return server_date_; }

 private:
  unsigned status_;
  std::optional<edge::Clock::time_point> server_date_;
};

// An open connection. Its failures are TtsRuntimeError with a text that says what went
// wrong; time-outs included.
class VoiceSocket {
 public:
  virtual ~VoiceSocket() = default;
  virtual asio::awaitable<void> send_text(const std::string& message) = 0;
  // The next whole message. The service closing the connection is a failure: the
  // protocol ends a turn with a message, not with the close.
  virtual asio::awaitable<VoiceMessage> receive() = 0;
  // The closing handshake, within the connect time; its failures are of no interest.
  virtual asio::awaitable<void> close() = 0;
};

struct VoiceTransportOptions {
  // The proxy to open an HTTP CONNECT tunnel through; none means direct connections.
  // Addresses of this machine itself are always reached directly.
  std::optional<platform::ProxyAddress> proxy;
  // PEM certificates trusted beside the system's roots (a local authority in tests).
  // Not on Windows, where the system's store alone is trusted: the transport refuses
  // them there with std::invalid_argument.
  std::string extra_trusted_pem;
};

// Opens the connections of one client; what they share (the TLS settings, a session)
// lives here.
class VoiceTransport {
 public:
  virtual ~VoiceTransport() = default;
  // Throws HandshakeRefused, and TtsRuntimeError for every other failure.
  virtual asio::awaitable<std::unique_ptr<VoiceSocket>> connect(const VoiceConnectRequest& request) = 0;
};

// The transport of this platform.
std::unique_ptr<VoiceTransport> make_voice_transport(VoiceTransportOptions options);

// "10 s", "0.5 s": a duration as the failure texts give it.
std::string seconds_text(std::chrono::steady_clock::duration duration);

// The failure texts that both transports give alike, after the first message.
std::string send_failed_text(std::string_view why);
std::string broke_off_text(std::string_view why);
std::string silence_text(std::chrono::steady_clock::duration limit);
std::string closed_by_service_text(unsigned code, std::string_view reason);

}  // namespace ostrelo::tts
