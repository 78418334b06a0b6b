// Values by key, most recently used first, within a budget: each entry costs what the
// owner says (1 for a count of entries, its size for a budget of bytes), and the least
// recently used entries are dropped to make room, also when an owner bounds the number of
// entries besides their cost. Not thread-safe: each owner uses it from one thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace ostrelo {

template <typename Value = std::string>
class LruMap {
 public:
  explicit LruMap(std::size_t budget, std::size_t max_entries = std::numeric_limits<std::size_t>::max())
      : budget_(budget), max_entries_(max_entries) {}

  // A copy of the value kept for the key; the entry becomes the most recent.
  std::optional<Value> find(const std::string& key) {
    const Value* kept = find_kept(key);
    if (kept == nullptr) return std::nullopt;
    return *kept;
  }

  // The value kept for the key, without a copy: valid until the map next changes. The
  // entry becomes the most recent. Null when there is none.
  const Value* find_kept(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return &found->second->value;
  }

  // Whether a value is kept for the key; the order of the entries stays as it is.
  bool contains(const std::string& key) const { return index_.contains(key); }

  // Keeps the value as the most recent entry in place of any earlier one, dropping the
  // least recent ones beyond the budget or the number of entries. An entry that costs
  // nothing, or more than the whole budget, is not kept (and the earlier one is gone).
  void put(const std::string& key, Value value, std::size_t cost) {
    if (const auto found = index_.find(key); found != index_.end()) drop(found->second);
    if (cost == 0 || cost > budget_ || max_entries_ == 0) return;
    while (spent_ + cost > budget_ || index_.size() >= max_entries_) drop(std::prev(order_.end()));
    spent_ += cost;
    order_.push_front(Entry{key, std::move(value), cost});
    index_[key] = order_.begin();
  }

  std::size_t spent() const { return spent_; }
  std::size_t entries() const { return index_.size(); }

 private:
  struct Entry {
    std::string key;
    Value value;
    std::size_t cost;
  };

  void drop(typename std::list<Entry>::iterator entry) {
    spent_ -= entry->cost;
    index_.erase(entry->key);
    order_.erase(entry);
  }

  std::size_t budget_;
  std::size_t max_entries_;
  std::size_t spent_ = 0;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace ostrelo
