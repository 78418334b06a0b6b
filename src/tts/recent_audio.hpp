// The most recently used audio of the cache, kept in memory up to a budget of bytes, so
// that a line played again is answered without a trip to the disk and the worker pool.
// The files stay the cache; this is a copy of the newest of them. Used from the event
// loop only, so it needs no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "core/lru_map.hpp"
#include "platform/sealed_bytes.hpp"

namespace ostrelo::tts {

class RecentAudio {
 public:
  // A budget of 0 keeps nothing.
  explicit RecentAudio(std::size_t budget_bytes) : audio_(budget_bytes) {}

  // The audio kept for the key, shared rather than copied (null when none); the entry
  // becomes the most recent.
  std::shared_ptr<const platform::SealedBytes> find(const std::string& key) {
    auto found = audio_.find(key);
    return found ? std::move(*found) : nullptr;
  }
  // Whether audio is kept for the key, without making it the most recent.
  bool contains(const std::string& key) const { return audio_.contains(key); }
  // Keeps the audio as the most recent entry, dropping the oldest ones beyond the
  // budget. Empty audio, and audio larger than the whole budget, is not kept.
  void keep(const std::string& key, std::shared_ptr<const platform::SealedBytes> audio) {
    const std::size_t bytes = audio->size();
    audio_.put(key, std::move(audio), bytes);
  }

  std::size_t bytes() const { return audio_.spent(); }
  std::size_t entries() const { return audio_.entries(); }

 private:
  LruMap<std::shared_ptr<const platform::SealedBytes>> audio_;  // each entry costs its size in bytes
};

}  // namespace ostrelo::tts
