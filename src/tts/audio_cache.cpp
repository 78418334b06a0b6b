#include "tts/audio_cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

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
constexpr std::uint64_t kBytesPerMegabyte = 1024 * 1024;
// Files removed in one job of the worker pool: the total is brought up to date, and
// writes waiting for one of them go on, after each batch.
constexpr std::size_t kRemovalBatch = 64;

void log_hit(const std::string& key) { logger()->info("音频缓存命中: {}", key); }

// 90 % of the budget, rounded down, without overflow.
std::uint64_t trim_target(std::uint64_t budget) { return budget / 10 * 9 + budget % 10 * 9 / 10; }

}  // namespace

// Marks a counted file as being written while it lives; at its end, writes waiting for
// the file go on.
class AudioCache::WriteInProgress {
 public:
  WriteInProgress(AudioCache& cache, std::optional<AudioKey> key) : cache_(cache), key_(key) {
    if (key_) cache_.writing_.insert(*key_);
  }
  ~WriteInProgress() {
    if (!key_) return;
    cache_.writing_.erase(*key_);
    cache_.waiters_.wake_all();
  }
  WriteInProgress(const WriteInProgress&) = delete;
  WriteInProgress& operator=(const WriteInProgress&) = delete;

 private:
  AudioCache& cache_;
  std::optional<AudioKey> key_;
};

// What one trim has done so far.
struct AudioCache::TrimTally {
  std::size_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
  std::unordered_set<AudioKey> failed;  // passed over for the rest of this trim
};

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

std::uint64_t audio_disk_budget_bytes(const Json& megabytes) {
  if (!megabytes.is_number()) return kDefaultAudioDiskMegabytes * kBytesPerMegabyte;
  const double value = megabytes.get<double>();
  if (!(value >= 0)) return kDefaultAudioDiskMegabytes * kBytesPerMegabyte;  // below 0, or NaN
  // Rounded up, so that any budget above 0, however small, bounds the folder.
  const double bytes = std::ceil(value * static_cast<double>(kBytesPerMegabyte));
  // 2^64 and beyond: more than any disk holds, so no bound.
  if (bytes >= 18446744073709551616.0) return 0;
  return static_cast<std::uint64_t>(bytes);
}

AudioCache::AudioCache(std::filesystem::path cache_dir, std::size_t memory_budget_bytes,
                       std::uint64_t disk_budget_bytes)
    : cache_dir_(std::move(cache_dir)),
      recent_(memory_budget_bytes),
      disk_budget_bytes_(disk_budget_bytes) {
  std::filesystem::create_directories(cache_dir_);
}

std::filesystem::path AudioCache::get_path(std::string_view key) const {
  return cache_dir_ / platform::path_from_utf8(std::string(key) + ".mp3");
}

std::optional<AudioKey> AudioCache::counted_key(std::string_view key) const {
  return bounded() ? parse_audio_key(key) : std::nullopt;
}

asio::awaitable<void> AudioCache::count_stored_files() {
  if (!bounded() || count_started_) co_return;
  count_started_ = true;
  auto list = [folder = cache_dir_] { return list_stored_audio(folder); };
  std::vector<StoredAudioFile> found = co_await run_blocking(std::move(list));
  index_.add_found(std::move(found));
  counted_ = true;
  // Said only when it matters (the budget was lowered, or the folder filled from outside),
  // so that an ordinary start-up adds no line.
  if (index_.total_bytes() > disk_budget_bytes_) {
    logger()->info("音频缓存共 {} 个文件, {} 字节, 超过上限 {} 字节", index_.files(),
                   index_.total_bytes(), disk_budget_bytes_);
  }
  // Writes made during the count waited for it to trim.
  if (index_.last_write() != AudioCacheIndex::kNoUse) {
    trim_if_over_budget(co_await asio::this_coro::executor);
  }
}

std::shared_ptr<const platform::SealedBytes> AudioCache::get_kept(const std::string& key) {
  auto data = recent_.find(key);
  if (!data) return nullptr;
  if (const auto counted = counted_key(key)) index_.note_use(*counted);
  log_hit(key);
  return data;
}

asio::awaitable<std::shared_ptr<const platform::SealedBytes>> AudioCache::get(std::string key) {
  if (auto kept = get_kept(key)) co_return kept;
  const auto counted = counted_key(key);
  const bool known_before = counted && index_.contains(*counted);
  auto read = [path = get_path(key)]() -> std::shared_ptr<const platform::SealedBytes> {
    std::optional<std::string> file = files::read_file(path);
    return file ? platform::SealedBytes::from(std::move(*file)) : nullptr;
  };
  auto data = co_await run_blocking(std::move(read));
  if (!data) co_return nullptr;
  // A file the cache knew of and no longer does was removed by a trim while it was read:
  // it is answered, and not counted again.
  if (counted && !index_.note_use(*counted) && !known_before) index_.note_read(*counted, data->size());
  recent_.keep(key, data);
  log_hit(key);
  co_return data;
}

asio::awaitable<void> AudioCache::put(std::string key, std::string data) {
  const auto path = get_path(key);
  const auto counted = counted_key(key);
  if (counted) co_await wait_until_free(*counted);
  const std::uint64_t bytes = data.size();
  std::shared_ptr<const platform::SealedBytes> kept;
  {
    const WriteInProgress in_progress(*this, counted);
    // A power cut may leave an empty file behind, which later reads take as a miss; a
    // reader never sees part of the audio.
    auto write = [&path, &data] {
      files::write_file_atomic(path, data, files::Durability::rename_only);
      return platform::SealedBytes::from(std::move(data));
    };
    kept = co_await run_blocking(std::move(write));
  }
  logger()->info("音频已缓存: {} -> {}", key, platform::path_to_utf8(path));
  recent_.keep(key, std::move(kept));
  if (counted) {
    index_.note_write(*counted, bytes);
    trim_if_over_budget(co_await asio::this_coro::executor);
  }
}

asio::awaitable<void> AudioCache::put_or_log(std::string key, std::string data) {
  try {
    co_await put(key, std::move(data));
  } catch (...) {
    log::error_with_trace(logger(), "音频缓存写入失败: " + key, std::current_exception());
  }
}

asio::awaitable<bool> AudioCache::holds(std::string key) {
  if (recent_.contains(key)) co_return true;
  auto look = [path = get_path(key)] {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    return !ignored && size > 0;
  };
  co_return co_await run_blocking(std::move(look));
}

void AudioCache::trim_if_over_budget(const asio::any_io_executor& executor) {
  if (!counted_ || index_.total_bytes() <= disk_budget_bytes_) return;
  trim_wanted_ = true;
  if (trimming_) return;  // the running trim looks again when it is done
  trimming_ = true;
  asio::co_spawn(executor, trim_while_wanted(), [](std::exception_ptr failure) {
    if (failure) log::error_with_trace(logger(), "音频缓存清理失败", failure);
  });
}

asio::awaitable<void> AudioCache::trim_while_wanted() {
  // The flag is cleared by the code that ends the run, not by a guard of the frame: a loop
  // that is destroyed while the trim waits for the worker pool destroys the frame too,
  // possibly after the cache, and must not touch it then.
  try {
    while (trim_wanted_) {
      trim_wanted_ = false;
      co_await trim(index_.last_write());
    }
  } catch (...) {
    trimming_ = false;
    throw;
  }
  trimming_ = false;
}

asio::awaitable<void> AudioCache::trim(AudioCacheIndex::Use spare_from) {
  if (index_.total_bytes() <= disk_budget_bytes_) co_return;
  const std::uint64_t target = trim_target(disk_budget_bytes_);
  TrimTally tally;
  const auto passed_over = [this, &tally](AudioKey key) {
    return tally.failed.contains(key) || writing_.contains(key);
  };
  while (index_.total_bytes() > target) {
    const auto batch = index_.least_recent(target, spare_from, kRemovalBatch, passed_over);
    if (batch.empty()) break;
    co_await remove_batch(batch, tally);
  }
  if (tally.removed_files == 0 && tally.failed.empty()) co_return;
  std::string line = fmt::format("音频缓存超出上限, 已删除 {} 个文件, 共 {} 字节, 现有 {} 字节",
                                 tally.removed_files, tally.removed_bytes, index_.total_bytes());
  if (!tally.failed.empty()) {
    line += fmt::format("; {} 个文件无法删除, 下次清理时再试", tally.failed.size());
  }
  logger()->info(line);
}

asio::awaitable<void> AudioCache::remove_batch(const std::vector<AudioKey>& batch, TrimTally& tally) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(batch.size());
  for (const AudioKey key : batch) {
    paths.push_back(get_path(audio_key_text(key)));
    removing_.insert(key);
  }
  std::vector<Removal> outcomes;
  std::exception_ptr failure;
  try {
    auto remove = [paths = std::move(paths)] { return remove_files(paths); };
    outcomes = co_await run_blocking(std::move(remove));
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const AudioKey key = batch[i];
    switch (outcomes[i]) {
      case Removal::removed:
        ++tally.removed_files;
        tally.removed_bytes += index_.bytes_of(key).value_or(0);
        index_.forget(key);
        break;
      case Removal::absent:  // removed from outside: nothing to count any longer
        index_.forget(key);
        break;
      case Removal::failed:
        tally.failed.insert(key);
        break;
    }
  }
  removing_.clear();
  waiters_.wake_all();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> AudioCache::wait_until_free(AudioKey key) {
  while (writing_.contains(key) || removing_.contains(key)) co_await waiters_.wait();
}

}  // namespace ostrelo::tts
