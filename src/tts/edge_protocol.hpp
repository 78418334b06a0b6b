// The wire protocol of the Edge online voice service, as pure functions: the handshake
// token and texts, the two request messages, the escaping and splitting of the text,
// and the reading of the frames the service sends back.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tts/voice_client.hpp"

namespace ostrelo::tts::edge {

using Clock = std::chrono::system_clock;

inline constexpr std::string_view kDefaultEndpoint =
    "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1";
// The public client token that every client of the service sends (not a secret).
inline constexpr std::string_view kDefaultClientToken = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";
inline constexpr std::string_view kDefaultClientVersion = "1-143.0.3650.75";
inline constexpr std::string_view kOrigin = "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold";
inline constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
inline constexpr std::string_view kOutputFormat = "audio-24khz-48kbitrate-mono-mp3";
// The largest escaped text the service takes in one request.
inline constexpr std::size_t kMaxEscapedTextBytes = 4096;

// The service broke its own protocol (a frame that cannot be read).
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Handshake ----------------------------------------------------------------------

// The Sec-MS-GEC token: the time (plus the clock-skew correction) in 100-nanosecond
// units since 1601, rounded down to five minutes, followed by the client token, hashed
// with SHA-256 and written as 64 upper-case hexadecimal digits.
std::string gec_token(Clock::time_point now, std::chrono::seconds skew,
                      std::string_view client_token);

// The User-Agent whose browser major version follows the client version ("1-143.0..."
// gives 143); an unreadable version gives that of the default.
std::string user_agent(std::string_view client_version);

// A UUID version 4 made of 16 random bytes, as 32 lower-case hexadecimal digits.
std::string uuid_hex(std::array<std::uint8_t, 16> random);
// A new random connection or request id (uuid_hex of fresh random bytes).
std::string new_request_id();
// The value of the muid cookie: 32 random upper-case hexadecimal digits.
std::string new_muid();

// Where the service is: a ws:// or wss:// address.
struct Endpoint {
  bool tls = true;
  std::string host;       // for connecting, SNI and certificate checks (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string host_header;  // host, with ":port" when it is not the scheme's own
  std::string target;       // path and the address's own query, if any
};

// Nothing for text that is not a ws:// or wss:// address with a host.
std::optional<Endpoint> parse_endpoint(std::string_view address);

// The request target of the handshake: the endpoint's target with TrustedClientToken,
// ConnectionId, Sec-MS-GEC and Sec-MS-GEC-Version appended, in this order.
std::string handshake_target(const Endpoint& endpoint, std::string_view client_token,
                             std::string_view connection_id, std::string_view gec,
                             std::string_view client_version);

// The headers of the handshake besides those of the WebSocket upgrade.
std::vector<std::pair<std::string, std::string>> handshake_headers(
    std::string_view client_version, std::string_view muid);

// An HTTP date in the RFC 1123 form ("Sun, 06 Nov 1994 08:49:37 GMT"); nothing when
// the text is not one.
std::optional<Clock::time_point> parse_http_date(std::string_view text);

// ---- Messages sent --------------------------------------------------------------------

// The time as the browser writes it: "Mon Dec 14 2026 04:25:43 GMT+0000 (Coordinated Universal Time)".
std::string timestamp_text(Clock::time_point now);

// "en-US-AriaNeural" -> "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)";
// a name of any other form is returned unchanged.
std::string long_voice_name(std::string_view voice);

// The control characters U+0000..U+0008, U+000B, U+000C and U+000E..U+001F (which the
// service refuses) become blanks, then & < > " ' are escaped for XML.
std::string escape_xml(std::string_view text);

// Cuts an escaped text into parts of at most `limit` bytes: at the last blank before
// the limit, or else at the limit moved back out of an entity and out of a UTF-8
// sequence. Parts are trimmed of blanks; blank parts are dropped.
std::vector<std::string> split_escaped_text(std::string_view escaped,
                                            std::size_t limit = kMaxEscapedTextBytes);

// The first message: the audio format and the metadata wanted.
std::string config_message(Clock::time_point now);

// The second message: the SSML of one part of the request's text, in the request's
// voice (in its long form) and prosody. `escaped_part` is escaped already; the voice
// and prosody values are escaped here.
std::string ssml_message(std::string_view request_id, Clock::time_point now,
                         const VoiceRequest& request, std::string_view escaped_part);

// ---- Frames received ------------------------------------------------------------------

// A header block ("Name:value" lines) and what follows it.
struct Frame {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (name compared without case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A text frame: header lines up to an empty line, then the body. Throws ProtocolError.
Frame parse_text_frame(std::string_view payload);
// A binary frame: a 2-byte big-endian header length, the header block, then the data.
// Throws ProtocolError when the lengths do not fit.
Frame parse_binary_frame(std::string_view payload);

// What a received frame means for the reader of the voice stream.
struct FrameEvent {
  enum class Kind { skip, chunk, turn_end };
  Kind kind = Kind::skip;
  VoiceChunk chunk;  // for Kind::chunk: "audio" with MP3 bytes, or "metadata" with JSON
};

// Reads one frame: audio data, word timings, the end of the turn, or nothing of use
// (turn.start, response, keep-alive frames). Throws ProtocolError for a binary frame
// that is not audio.
FrameEvent interpret_frame(bool binary, std::string_view payload);

}  // namespace ostrelo::tts::edge
