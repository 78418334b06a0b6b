// What the audio cache knows of its files: the size and the last use of each, and their
// total, so that it learns how much the folder holds without walking it for each request.
// Used from the event loop only, so it needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tts/audio_cache_folder.hpp"

namespace ostrelo::tts {

class AudioCacheIndex {
 public:
  // The order of uses: a later use has a greater number. Files found in the folder were
  // last used before every use since, in the order of their modification times.
  using Use = std::int64_t;
  static constexpr Use kNoUse = std::numeric_limits<Use>::min();

  // A file written in whole, known or not: it holds `bytes` and is the most recent use.
  // Returns that use.
  Use note_write(AudioKey key, std::uint64_t bytes);
  // A file read or answered: it becomes the most recent use, when it is known. Returns
  // whether it is.
  bool note_use(AudioKey key);
  // A file read that is not known: it holds `bytes` and is the most recent use (a known
  // one just becomes that).
  void note_read(AudioKey key, std::uint64_t bytes);
  // Files found in the folder; those known already keep what is known of them.
  void add_found(std::vector<StoredAudioFile> files);
  // A file that is gone.
  void forget(AudioKey key);

  bool contains(AudioKey key) const { return entries_.contains(key); }
  std::optional<std::uint64_t> bytes_of(AudioKey key) const;
  std::uint64_t total_bytes() const { return total_bytes_; }
  std::size_t files() const { return entries_.size(); }
  // The use of the latest write; kNoUse before the first.
  Use last_write() const { return last_write_; }

  // The least recently used files, oldest first, that are enough to take the total to
  // `target` bytes or below once they are gone: never one used at `spare_from` or later,
  // nor one that `passed_over` names, and at most `limit` of them.
  std::vector<AudioKey> least_recent(std::uint64_t target, Use spare_from, std::size_t limit,
                                     const std::function<bool(AudioKey)>& passed_over) const;

 private:
  struct Entry {
    std::uint64_t bytes;
    Use use;
  };

  void make_most_recent(Entry& entry);

  std::unordered_map<AudioKey, Entry> entries_;
  std::map<Use, AudioKey> by_use_;  // oldest first
  std::uint64_t total_bytes_ = 0;
  Use next_use_ = 0;
  Use oldest_found_ = 0;  // found files take the uses below this, newest first
  Use last_write_ = kNoUse;
};

}  // namespace ostrelo::tts
