// The translation cache: cache key to translation, at most a fixed number of entries and
// a budget of bytes, the least recently stored or read one dropped first. The count keeps
// the usual short lines; the bytes keep the memory small whatever lines are sent. Used
// from the event loop only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/lru_map.hpp"

namespace ostrelo::translate {

class TranslationCache {
 public:
  TranslationCache(std::size_t max_entries, std::size_t max_bytes) : entries_(max_bytes, max_entries) {}

  // The stored translation, which becomes the most recently used entry.
  std::optional<std::string> find(const std::string& key) { return entries_.find(key); }
  // The same without a copy: valid until the cache next changes; null when there is none.
  const std::string* find_kept(const std::string& key) { return entries_.find_kept(key); }
  // Stores or replaces the entry as the most recently used one, then drops the least
  // recently used entries beyond the limits. An entry larger than the whole budget is
  // not kept.
  void put(const std::string& key, std::string value) {
    const std::size_t cost = entry_bytes(key, value);
    entries_.put(key, std::move(value), cost);
  }

  std::size_t size() const { return entries_.entries(); }
  // What the entries hold in memory, as counted against the budget.
  std::size_t bytes() const { return entries_.spent(); }

  // An entry's memory: the key twice (the order and the index each hold it), the value,
  // and the list and index nodes around them.
  static std::size_t entry_bytes(const std::string& key, const std::string& value) {
    constexpr std::size_t kNodeBytes = 160;
    return 2 * key.size() + value.size() + kNodeBytes;
  }

 private:
  LruMap<std::string> entries_;
};

}  // namespace ostrelo::translate
