#include "tts/audio_cache.hpp"

#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace ostrelo::tts {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("tts");
  return instance;
}

constexpr std::size_t kKeyLength = 16;

void log_hit(const std::string& key) { logger()->info("音频缓存命中: {}", key); }

}  // namespace

std::string audio_cache_key_text(std::string_view text, std::string_view voice, double rate,
                                 std::int64_t pitch, std::int64_t volume) {
  std::string key_text;
  key_text.reserve(text.size() + voice.size() + 48);
  key_text.append(text).append("|").append(voice).append("|");
  key_text.append(json_text::number_text(rate)).append("|");
  key_text.append(std::to_string(pitch)).append("|").append(std::to_string(volume));
  return key_text;
}

std::string compute_audio_cache_key(std::string_view text, std::string_view voice, double rate,
                                    std::int64_t pitch, std::int64_t volume) {
  return digest::sha256_hex(audio_cache_key_text(text, voice, rate, pitch, volume)).substr(0, kKeyLength);
}

AudioCache::AudioCache(std::filesystem::path cache_dir, std::size_t memory_budget_bytes)
    : cache_dir_(std::move(cache_dir)), recent_(memory_budget_bytes) {
  std::filesystem::create_directories(cache_dir_);
}

std::filesystem::path AudioCache::get_path(std::string_view key) const {
  return cache_dir_ / platform::path_from_utf8(std::string(key) + ".mp3");
}

std::shared_ptr<const platform::SealedBytes> AudioCache::get_kept(const std::string& key) {
  auto data = recent_.find(key);
  if (data) log_hit(key);
  return data;
}

asio::awaitable<std::shared_ptr<const platform::SealedBytes>> AudioCache::get(std::string key) {
  if (auto kept = get_kept(key)) co_return kept;
  auto read = [path = get_path(key)]() -> std::shared_ptr<const platform::SealedBytes> {
    std::optional<std::string> file = files::read_file(path);
    return file ? platform::SealedBytes::from(std::move(*file)) : nullptr;
  };
  auto data = co_await run_blocking(std::move(read));
  if (!data) co_return nullptr;
  recent_.keep(key, data);
  log_hit(key);
  co_return data;
}

asio::awaitable<void> AudioCache::put(std::string key, std::string data) {
  const auto path = get_path(key);
  // A power cut may leave an empty file behind, which later reads take as a miss; a
  // reader never sees part of the audio.
  auto write = [&path, &data] {
    files::write_file_atomic(path, data, files::Durability::rename_only);
    return platform::SealedBytes::from(std::move(data));
  };
  auto kept = co_await run_blocking(std::move(write));
  logger()->info("音频已缓存: {} -> {}", key, platform::path_to_utf8(path));
  recent_.keep(key, std::move(kept));
}

}  // namespace ostrelo::tts
