// The audio cache: one MP3 file per distinct text, voice, rate, pitch and volume, named
// by a key computed from those five values. Within a budget of disk space, the least
// recently used files make room for new ones.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "tts/audio_cache_index.hpp"
#include "tts/recent_audio.hpp"

namespace ostrelo::tts {

namespace asio = boost::asio;

// "text|voice|rate|pitch|volume", nothing trimmed or escaped, the rate as number text.
std::string audio_cache_key_text(std::string_view text, std::string_view voice, double rate,
                                 std::int64_t pitch, std::int64_t volume);

// The first 16 lower-case hexadecimal digits of the SHA-256 digest of the key text.
std::string compute_audio_cache_key(std::string_view text, std::string_view voice, double rate,
                                    std::int64_t pitch, std::int64_t volume);

// Default of the setting audio_memory_cache_bytes: the newest audio kept in memory.
inline constexpr std::size_t kDefaultAudioMemoryBytes = 8 * 1024 * 1024;

// Default of the setting audio_cache_max_mb: the most the cache's files may take.
inline constexpr std::uint64_t kDefaultAudioDiskMegabytes = 1024;

// The bytes of the setting audio_cache_max_mb, a number of MB of 1 048 576 bytes rounded
// up to whole bytes, so that any value above 0 is a bound: 0 is no bound (and so is a
// budget beyond what 64 bits count); a value that is no number or below 0 leaves the
// default.
std::uint64_t audio_disk_budget_bytes(const Json& megabytes);

// The files in the directory are the cache. The audio most recently read or written is
// also kept in memory (up to `memory_budget_bytes`), so that a line played again costs
// no file read.
//
// With a disk budget, the cache counts the bytes of its files: once from the folder
// (count_stored_files), then from what it writes and removes. A write that takes the
// total over the budget starts a trim on the worker pool, which removes the least
// recently used files (last read or written; before this run, last modified) until the
// total is at most 90 % of the budget. The file just written, and every file used while
// the trim runs, stays. A file that cannot be removed stays counted and is tried again
// at the next trim. Only files named like the cache's own are counted or removed. Two
// writes of one file are made one after the other, and a write of a file that a trim is
// removing waits for the removal, so that the count stays what the folder holds.
//
// Used from the event loop only.
class AudioCache {
 public:
  // Creates the directory and any missing parents; throws when that fails. A disk budget
  // of 0 is no bound: nothing is counted and nothing removed.
  explicit AudioCache(std::filesystem::path cache_dir, std::size_t memory_budget_bytes = 0,
                      std::uint64_t disk_budget_bytes = 0);

  const std::filesystem::path& directory() const { return cache_dir_; }
  std::filesystem::path get_path(std::string_view key) const;

  // Learns the size and modification time of each file in the folder, read on the worker
  // pool while requests go on; files written or read meanwhile keep what the cache knows
  // of them. Nothing is trimmed before it is done: when writes made meanwhile have taken
  // the total over the budget, the trim starts as it ends. Later calls do nothing.
  asio::awaitable<void> count_stored_files();

  // The file's bytes (possibly none) when it exists, null when it does not: from memory
  // when they are kept there (shared, not copied), otherwise read on the worker pool.
  asio::awaitable<std::shared_ptr<const platform::SealedBytes>> get(std::string key);
  // The bytes when they are kept in memory, null otherwise; never reads the disk, so a
  // hit is answered without suspending. get() begins with this.
  std::shared_ptr<const platform::SealedBytes> get_kept(const std::string& key);
  // Replaces the key's file as a whole, written on the worker pool, and keeps the audio
  // in memory once the file is in place. May start a trim, which goes on after the return.
  asio::awaitable<void> put(std::string key, std::string data);
  // put() for audio that is answered whether or not it can be kept: a full disk or a
  // folder that has gone must not throw away a synthesis that succeeded, so a failure is
  // logged, not thrown.
  asio::awaitable<void> put_or_log(std::string key, std::string data);
  // Whether the key's audio is kept in memory or its file holds bytes: looked at (on the
  // worker pool) without reading the file, logging a hit or counting a use.
  asio::awaitable<bool> holds(std::string key);

  // What the cache counts of its files (with a disk budget, once counted).
  std::uint64_t stored_bytes() const { return index_.total_bytes(); }
  std::size_t stored_files() const { return index_.files(); }
  bool trimming() const { return trimming_; }

 private:
  struct TrimTally;
  class WriteInProgress;

  bool bounded() const { return disk_budget_bytes_ > 0; }
  std::optional<AudioKey> counted_key(std::string_view key) const;
  void trim_if_over_budget(const asio::any_io_executor& executor);
  asio::awaitable<void> trim_while_wanted();
  asio::awaitable<void> trim(AudioCacheIndex::Use spare_from);
  asio::awaitable<void> remove_batch(const std::vector<AudioKey>& batch, TrimTally& tally);
  asio::awaitable<void> wait_until_free(AudioKey key);

  std::filesystem::path cache_dir_;
  RecentAudio recent_;
  std::uint64_t disk_budget_bytes_;
  AudioCacheIndex index_;
  bool count_started_ = false;
  bool counted_ = false;
  bool trimming_ = false;
  bool trim_wanted_ = false;
  // A file is written by one write at a time, and never while a trim removes it, so that
  // what is counted of it is what the folder holds.
  std::unordered_set<AudioKey> writing_;   // the files being written now
  std::unordered_set<AudioKey> removing_;  // the files a trim is removing now
  Waiters waiters_;  // writes waiting for their file, each looking again when woken
};

}  // namespace ostrelo::tts
