// A loopback stand-in of the Edge online voice service, for tests of the voice client
// and, end to end, of POST /api/v1/tts through the real HTTP server.
//
// It is a WebSocket server on 127.0.0.1 (an ephemeral port, its own thread) that speaks
// the service's protocol: it checks the handshake (path, query parameters in order,
// client token, headers) and the two messages it receives (speech.config, then the
// SSML), records what it saw, and answers each connection as the script says.
//
//   FakeVoiceService voice;
//   testing_support::TempDataDir data;
//   data.write_config({{"edge_tts_endpoint", voice.endpoint()}});   // or config.set(...)
//   voice.script({VoiceAnswer::no_audio(), VoiceAnswer::with_audio({"ID3...", "..."})});
//   ... POST /api/v1/tts through TestServer ...
//   EXPECT_EQ(voice.connections(), 2);
//   EXPECT_EQ(voice.received()[1].voice,
//             "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)");
//   EXPECT_EQ(voice.received()[1].rate, "+0%");
//   EXPECT_THAT(voice.problems(), testing::IsEmpty());
//
// Connections take the scripted answers in order of arrival; once the script is used
// up, each gets the default answer (set_default_answer), which is audio that echoes
// the received text (escaped as sent) in up to three frames, so that the bytes of an answer
// tell which text they belong to; echo_of_size(bytes) pads that echo to a size. VoiceAnswer::slow(delay) holds the answer back (for
// requests in flight; see open_connections()), silent() never answers, break_off()
// drops the connection after some audio, stall() goes quiet after some audio, refuse()
// answers the handshake with 403 and a Date header. Anything that breaks the protocol is listed by problems(), and the
// connection is then closed without an answer, as the real service would.
//
// Optionally it serves wss:// with a given certificate (tests of the TLS checks), and one
// connection at a time (FakeVoiceOptions::one_connection_at_a_time).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrelo::testing_support {

// How the fake answers one connection.
struct VoiceAnswer {
  enum class Kind {
    audio,        // turn.start, response, the audio frames with metadata and keep-alive frames between them, turn.end
    no_audio,     // turn.start, turn.end
    break_off,    // turn.start, the first `audio_before_break` audio frames, then the TCP connection is dropped
    refuse,       // the handshake is answered with `status` and a Date header
    silent,       // the request is taken and never answered (the connection stays open)
    stall,        // turn.start, the first `audio_before_break` audio frames, then nothing (the connection stays open)
  };

  Kind kind = Kind::audio;
  // The MP3 payloads of the audio frames; empty: the received text, escaped as it
  // arrived, cut into up to three frames.
  std::vector<std::string> audio;
  std::size_t audio_before_break = 1;
  unsigned status = 403;
  // The Date header of a refusal (RFC 1123); empty: the fake's own clock.
  std::string date;
  // Wait before answering (after the request has arrived; before refusing a handshake).
  std::chrono::milliseconds delay{0};
  // With the echo: its bytes padded with '.' to this many (a line of a given size).
  std::size_t echo_bytes = 0;

  static VoiceAnswer with_audio(std::vector<std::string> frames = {});
  static VoiceAnswer no_audio();
  static VoiceAnswer break_off(std::vector<std::string> frames = {}, std::size_t frames_before_break = 1);
  static VoiceAnswer refuse(std::string date = {}, unsigned status = 403);
  static VoiceAnswer silent();
  static VoiceAnswer stall(std::vector<std::string> frames = {}, std::size_t frames_before_stall = 1);
  static VoiceAnswer slow(std::chrono::milliseconds delay, std::vector<std::string> frames = {});
  // The echo of the received text padded to `bytes` bytes.
  static VoiceAnswer echo_of_size(std::size_t bytes);
};

// What one connection brought.
struct VoiceConnectionRecord {
  std::string target;                                      // request target of the handshake
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> headers;              // lower-case names
  std::string server_name;                                 // TLS server name (SNI), if any
  std::string config_message;
  std::string ssml_message;
  // Read from the SSML: the voice as sent (its long form), the prosody texts, and the
  // text as sent (XML-escaped).
  std::string voice;
  std::string pitch;
  std::string rate;
  std::string volume;
  std::string text;
  bool refused = false;

  std::string query_value(const std::string& name) const;
};

struct FakeVoiceOptions {
  std::string client_token = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";
  std::string path = "/consumer/speech/synthesize/readaloud/edge/v1";
  // With a certificate and key (PEM), the fake speaks wss://.
  std::string certificate_pem;
  std::string private_key_pem;
  // Serves one connection at a time, in the order they were accepted: a connection
  // waits, before its handshake is read, until the one before it has ended (a voice
  // service that keeps a client's requests in line).
  bool one_connection_at_a_time = false;
};

class FakeVoiceService {
 public:
  explicit FakeVoiceService(FakeVoiceOptions options = {});
  ~FakeVoiceService();

  FakeVoiceService(const FakeVoiceService&) = delete;
  FakeVoiceService& operator=(const FakeVoiceService&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}" ("wss://" with a certificate), for edge_tts_endpoint.
  // `host` replaces 127.0.0.1 in the address (the fake listens on 127.0.0.1 all the same).
  std::string endpoint(const std::string& host = "127.0.0.1") const;

  // Answers for the next connections, in order (appended to what is left).
  void script(std::initializer_list<VoiceAnswer> answers);
  void script(std::vector<VoiceAnswer> answers);
  void set_default_answer(VoiceAnswer answer);

  // Connections whose handshake request arrived (refused ones included).
  int connections() const;
  // Handshakes refused by script.
  int refused() const;
  // Turns that ended with turn.end.
  int completed_turns() const;
  // Connections open at this moment.
  int open_connections() const;
  // Records of all connections, in order of arrival; those still running are partial.
  std::vector<VoiceConnectionRecord> received() const;
  // Every breach of the protocol seen so far.
  std::vector<std::string> problems() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrelo::testing_support
