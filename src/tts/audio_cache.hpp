// The audio cache: one MP3 file per distinct text, voice, rate, pitch and volume, named
// by a key computed from those five values. Nothing expires.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelo::tts {

namespace asio = boost::asio;

// "text|voice|rate|pitch|volume", nothing trimmed or escaped, the rate as number text.
std::string audio_cache_key_text(std::string_view text, std::string_view voice, double rate,
                                 std::int64_t pitch, std::int64_t volume);

// The first 16 lower-case hexadecimal digits of the SHA-256 digest of the key text.
std::string compute_audio_cache_key(std::string_view text, std::string_view voice, double rate,
                                    std::int64_t pitch, std::int64_t volume);

class AudioCache {
 public:
  // Creates the directory and any missing parents; throws when that fails.
  explicit AudioCache(std::filesystem::path cache_dir);

  const std::filesystem::path& directory() const { return cache_dir_; }
  std::filesystem::path get_path(std::string_view key) const;

  // The file's bytes (possibly none) when it exists, read on the worker pool.
  asio::awaitable<std::optional<std::string>> get(std::string key) const;
  // Replaces the key's file as a whole, written on the worker pool.
  asio::awaitable<void> put(std::string key, std::string data) const;

 private:
  std::filesystem::path cache_dir_;
};

}  // namespace ostrelo::tts
