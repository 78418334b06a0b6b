// The seam between the TTS engine and the voice service: one streaming request that
// yields typed chunks. The Edge client implements it; tests put scripted streams here.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace ostrelo::tts {

namespace asio = boost::asio;

// The input cannot be synthesised (answered with 400).
class TtsArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Synthesis failed (answered by the error code found in the text).
class TtsRuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A part of the text whose turn ended without audio: the attempt has no usable audio,
// as when the whole stream brings none.
class NoAudioError : public TtsRuntimeError {
 public:
  using TtsRuntimeError::TtsRuntimeError;
};

// One chunk of a voice stream. "audio" chunks carry MP3 bytes in `data`; chunks of
// other types (word boundaries and the like) carry nothing the engine needs.
struct VoiceChunk {
  std::string type;
  std::string data;
};

// The five values of one synthesis request, as the voice service receives them.
struct VoiceRequest {
  std::string text;    // trimmed
  std::string voice;   // short name, e.g. "en-US-AriaNeural"
  std::string rate;    // e.g. "+0%", "-19%"
  std::string pitch;   // e.g. "+0Hz", "-5Hz"
  std::string volume;  // e.g. "+0%", "-20%"
};

class VoiceStream {
 public:
  virtual ~VoiceStream() = default;
  // The next chunk, or nothing once synthesis is complete. A failure of the connection
  // or of the service, time-outs included, is thrown from here.
  virtual asio::awaitable<std::optional<VoiceChunk>> next() = 0;
};

class VoiceClient {
 public:
  virtual ~VoiceClient() = default;
  // Sets up one streaming request; nothing is sent before the first next(). Throws
  // TtsArgumentError for a request that cannot be set up.
  virtual std::unique_ptr<VoiceStream> open(VoiceRequest request) = 0;
};

}  // namespace ostrelo::tts
