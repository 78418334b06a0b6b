// The most recently used audio of the cache, kept in memory up to a budget of bytes, so
// that a line played again is answered without a trip to the disk and the worker pool.
// The files stay the cache; this is a copy of the newest of them. Used from the event
// loop only, so it needs no lock.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace ostrelo::tts {

class RecentAudio {
 public:
  // A budget of 0 keeps nothing.
  explicit RecentAudio(std::size_t budget_bytes) : budget_(budget_bytes) {}

  // A copy of the audio kept for the key; the entry becomes the most recent.
  std::optional<std::string> find(const std::string& key);
  // Keeps the audio as the most recent entry, dropping the oldest ones beyond the
  // budget. Empty audio, and audio larger than the whole budget, is not kept.
  void keep(const std::string& key, std::string audio);

  std::size_t bytes() const { return bytes_; }
  std::size_t entries() const { return index_.size(); }

 private:
  using Entry = std::pair<std::string, std::string>;  // key, audio

  void drop(std::list<Entry>::iterator entry);

  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace ostrelo::tts
