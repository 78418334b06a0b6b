// The audio cache: one MP3 file per distinct text, voice, rate, pitch and volume, named
// by a key computed from those five values. Nothing expires.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The files in the directory are the cache. The audio most recently read or written is
// also kept in memory (up to `memory_budget_bytes`), so that a line played again costs
// no file read. Used from the event loop only.
class AudioCache {
 public:
  // Creates the directory and any missing parents; throws when that fails.
  explicit AudioCache(std::filesystem::path cache_dir, std::size_t memory_budget_bytes = 0);

  const std::filesystem::path& directory() const { return cache_dir_; }
  std::filesystem::path get_path(std::string_view key) const;

  // The file's bytes (possibly none) when it exists, null when it does not: from memory
  // when they are kept there (shared, not copied), otherwise read on the worker pool.
  asio::awaitable<std::shared_ptr<const platform::SealedBytes>> get(std::string key);
  // The bytes when they are kept in memory, null otherwise; never reads the disk, so a
  // hit is answered without suspending. get() begins with this.
  std::shared_ptr<const platform::SealedBytes> get_kept(const std::string& key);
  // Replaces the key's file as a whole, written on the worker pool, and keeps the audio
  // in memory once the file is in place.
  asio::awaitable<void> put(std::string key, std::string data);

 private:
  std::filesystem::path cache_dir_;
  RecentAudio recent_;
};

}  // namespace ostrelo::tts
