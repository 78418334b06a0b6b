#include "tts/audio_cache_index.hpp"

#include <algorithm>
#include <tuple>

namespace ostrelo::tts {

void AudioCacheIndex::make_most_recent(Entry& entry) {
  // The node moves to the new end of the order without an allocation.
  auto node = by_use_.extract(entry.use);
  entry.use = next_use_++;
  node.key() = entry.use;
  by_use_.insert(by_use_.end(), std::move(node));
}

AudioCacheIndex::Use AudioCacheIndex::note_write(AudioKey key, std::uint64_t bytes) {
  const auto [found, added] = entries_.try_emplace(key, Entry{bytes, next_use_});
  Entry& entry = found->second;
  if (added) {
    total_bytes_ += bytes;
    by_use_.emplace_hint(by_use_.end(), next_use_++, key);
  } else {
    total_bytes_ = total_bytes_ - entry.bytes + bytes;
    entry.bytes = bytes;
    make_most_recent(entry);
  }
  last_write_ = entry.use;
  return entry.use;
}

bool AudioCacheIndex::note_use(AudioKey key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return false;
  make_most_recent(found->second);
  return true;
}

void AudioCacheIndex::note_read(AudioKey key, std::uint64_t bytes) {
  if (note_use(key)) return;
  entries_.emplace(key, Entry{bytes, next_use_});
  by_use_.emplace_hint(by_use_.end(), next_use_++, key);
  total_bytes_ += bytes;
}

void AudioCacheIndex::add_found(std::vector<StoredAudioFile> files) {
  std::erase_if(files, [this](const StoredAudioFile& file) { return contains(file.key); });
  // Newest first, each one taking the next use below; equal times in the order of names.
  std::sort(files.begin(), files.end(), [](const StoredAudioFile& a, const StoredAudioFile& b) {
    return std::tie(a.modified, a.key) > std::tie(b.modified, b.key);
  });
  for (const StoredAudioFile& file : files) {
    if (!entries_.try_emplace(file.key, Entry{file.bytes, --oldest_found_}).second) continue;
    by_use_.emplace_hint(by_use_.begin(), oldest_found_, file.key);
    total_bytes_ += file.bytes;
  }
}

void AudioCacheIndex::forget(AudioKey key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  total_bytes_ -= found->second.bytes;
  by_use_.erase(found->second.use);
  entries_.erase(found);
}

std::optional<std::uint64_t> AudioCacheIndex::bytes_of(AudioKey key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second.bytes;
}

std::vector<AudioKey> AudioCacheIndex::least_recent(std::uint64_t target, Use spare_from,
                                                    std::size_t limit,
                                                    const std::function<bool(AudioKey)>& passed_over) const {
  std::vector<AudioKey> chosen;
  std::uint64_t left = total_bytes_;
  for (auto it = by_use_.begin(); it != by_use_.end() && it->first < spare_from; ++it) {
    if (left <= target || chosen.size() >= limit) break;
    if (passed_over && passed_over(it->second)) continue;
    chosen.push_back(it->second);
    left -= entries_.at(it->second).bytes;
  }
  return chosen;
}

}  // namespace ostrelo::tts
