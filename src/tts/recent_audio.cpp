/*
 * Keeps the audio in a list ordered by use, found through an index of iterators into it, with
 * bytes_ as the running sum of sizes.
 */
#include "tts/recent_audio.hpp"

namespace ostrelo::tts {

std::optional<std::string> RecentAudio::find(const std::string& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  // Splicing only relinks the node, so the iterator held by the index stays valid.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->second;
}

void RecentAudio::keep(const std::string& key, std::string audio) {
  if (const auto found = index_.find(key); found != index_.end()) drop(found->second);
  // Without this check the eviction loop below could run on past an empty list.
  if (audio.empty() || audio.size() > budget_) return;
  while (bytes_ + audio.size() > budget_) drop(std::prev(order_.end()));
  bytes_ += audio.size();
  order_.emplace_front(key, std::move(audio));
  index_[key] = order_.begin();
}

void RecentAudio::drop(std::list<Entry>::iterator entry) {
  bytes_ -= entry->second.size();
  index_.erase(entry->first);
  order_.erase(entry);
}

}  // namespace ostrelo::tts
