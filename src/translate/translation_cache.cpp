/*
 * Keeps entries in a list, latest used first, with an index from key to list position. Splicing
 * moves a node without invalidating its iterator, so the index stays right when an entry comes to
 * the front.
 */
#include "translate/translation_cache.hpp"

namespace ostrelo::translate {

std::optional<std::string> TranslationCache::find(const std::string& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  recent_first_.splice(recent_first_.begin(), recent_first_, found->second);
  return found->second->second;
}

void TranslationCache::put(const std::string& key, std::string value) {
  if (const auto found = index_.find(key); found != index_.end()) {
    found->second->second = std::move(value);
    recent_first_.splice(recent_first_.begin(), recent_first_, found->second);
    return;
  }
  recent_first_.emplace_front(key, std::move(value));
  index_.emplace(key, recent_first_.begin());
  while (index_.size() > max_entries_) {
    // The index goes first, because its key is read from the node that pop_back destroys.
    index_.erase(recent_first_.back().first);
    recent_first_.pop_back();
  }
}

}  // namespace ostrelo::translate
