// One synthesis per line at a time. Requests for a line whose audio is being looked up or
// synthesised wait for that work and share its audio instead of each asking the voice
// service; the work belongs to none of them, so a request that goes away ends nothing
// that others wait for. Also tells whether a live request is waiting for the voice
// service, so that work done ahead of time can keep out of its way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "platform/sealed_bytes.hpp"
#include "tts/audio_cache.hpp"
#include "tts/tts_engine.hpp"

namespace ostrelo::tts {

// A text with the voice settings it is spoken with: what the engine takes and what the
// audio cache's key is made of.
struct SpeechLine {
  std::string text;
  std::string voice;
  double rate = 1.0;
  std::int64_t pitch = 0;
  std::int64_t volume = 0;

  std::string cache_key() const { return compute_audio_cache_key(text, voice, rate, pitch, volume); }
};

// A line's audio, and whether it was found in the cache rather than synthesised.
struct SharedAudio {
  std::shared_ptr<const platform::SealedBytes> bytes;
  bool from_cache = false;
};

// Used from the event loop only.
class SharedSyntheses {
 public:
  SharedSyntheses(TTSEngine& engine, AudioCache& cache);

  SharedSyntheses(const SharedSyntheses&) = delete;
  SharedSyntheses& operator=(const SharedSyntheses&) = delete;

  // For a live request that may use the cache: the line's audio kept in memory, or the
  // outcome of the lookup and synthesis under way for its key, or of one started here
  // (the cache's file when it holds bytes, else the voice service's audio, put in the
  // cache before it is handed out). Throws what the engine throws. The request counts as
  // waiting for the voice service until this returns.
  asio::awaitable<SharedAudio> audio_for(SpeechLine line);

  // For a live request that may not use the cache: a synthesis of its own, during which
  // the request counts as waiting for the voice service.
  asio::awaitable<std::string> synthesize_uncached(SpeechLine line);

  // Whether the line's audio is in the cache (in memory, or a file with bytes) or being
  // looked up or synthesised now; asks nobody.
  asio::awaitable<bool> ready_or_under_way(SpeechLine line);

  // Puts the line's audio into the cache ahead of any request for it: joins the work
  // under way for its key, or starts it at once (before the first suspension), and waits
  // for its end. Not counted as a live request. Throws what the engine throws.
  asio::awaitable<void> prepare(SpeechLine line);

  // Completes once no live request waits for audio (at once when none does).
  asio::awaitable<void> until_no_live_request_waits();

 private:
  struct Flight;
  class LiveWait;

  // The work under way for the key (the line's cache key), or one started for the line.
  std::shared_ptr<Flight> join_or_start(const asio::any_io_executor& executor, std::string key, SpeechLine line);
  asio::awaitable<void> fly(std::string key, SpeechLine line, std::shared_ptr<Flight> flight);
  static asio::awaitable<SharedAudio> outcome_of(std::shared_ptr<Flight> flight);

  TTSEngine& engine_;
  AudioCache& cache_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // by cache key
  std::size_t live_waiting_ = 0;
  Waiters idle_waiters_;  // woken when no live request waits any longer
};

}  // namespace ostrelo::tts
