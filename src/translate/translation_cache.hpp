// The translation cache: cache key to translation, at most a fixed number of entries,
// the least recently stored or read one dropped first. Used from the event loop only.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace ostrelo::translate {

class TranslationCache {
 public:
  explicit TranslationCache(std::size_t max_entries) : max_entries_(max_entries) {}

  // The stored translation, which becomes the most recently used entry.
  std::optional<std::string> find(const std::string& key);
  // Stores or replaces the entry as the most recently used one, then drops the least
  // recently used entries beyond the limit.
  void put(const std::string& key, std::string value);

  std::size_t size() const { return index_.size(); }

 private:
  using Entry = std::pair<std::string, std::string>;  // key, translation

  std::size_t max_entries_;
  std::list<Entry> recent_first_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace ostrelo::translate
