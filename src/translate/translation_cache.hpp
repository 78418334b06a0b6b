// The translation cache: cache key to translation, at most a fixed number of entries,
// the least recently stored or read one dropped first. Used from the event loop only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/lru_map.hpp"

namespace ostrelo::translate {

class TranslationCache {
 public:
  explicit TranslationCache(std::size_t max_entries) : entries_(max_entries) {}

  // The stored translation, which becomes the most recently used entry.
  std::optional<std::string> find(const std::string& key) { return entries_.find(key); }
  // The same without a copy: valid until the cache next changes; null when there is none.
  const std::string* find_kept(const std::string& key) { return entries_.find_kept(key); }
  // Stores or replaces the entry as the most recently used one, then drops the least
  // recently used entries beyond the limit.
  void put(const std::string& key, std::string value) { entries_.put(key, std::move(value), 1); }

  std::size_t size() const { return entries_.entries(); }

 private:
  LruMap<std::string> entries_;  // every entry costs 1: the budget is the number of entries
};

}  // namespace ostrelo::translate
