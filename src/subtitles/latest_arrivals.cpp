#include "subtitles/latest_arrivals.hpp"

namespace ostrelo::subtitles {

bool LatestArrivals::let_through(const std::string& name, const Arrival& arrival) {
  if (arrival.number == 0) return true;
  if (arrival.open != nullptr) forget_settled(arrival.open->oldest_open());
  const auto [entry, added] = latest_.try_emplace(name, arrival.number);
  if (!added) {
    if (entry->second > arrival.number) return false;
    forget_entry(entry->second, name);
    entry->second = arrival.number;
  }
  by_arrival_.emplace(arrival.number, name);
  return true;
}

void LatestArrivals::forget_entry(std::uint64_t number, const std::string& name) {
  auto [at, end] = by_arrival_.equal_range(number);
  while (at != end && at->second != name) ++at;
  if (at != end) by_arrival_.erase(at);
}

void LatestArrivals::forget_settled(std::uint64_t oldest_open) {
  // An entry matters only to a request older than it, and every such one has been answered.
  while (!by_arrival_.empty() && by_arrival_.begin()->first <= oldest_open) {
    latest_.erase(by_arrival_.begin()->second);
    by_arrival_.erase(by_arrival_.begin());
  }
}

}  // namespace ostrelo::subtitles
