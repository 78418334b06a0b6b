// For each file name, the arrival of the last save or removal let through, so that the
// operation of a request that arrived earlier but whose body took longer to read and parse
// never takes effect after it. A name is remembered only while a request older than its
// last operation is still open: once none is, no later call can be older. Used from the
// event loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "core/arrival.hpp"

namespace ostrelo::subtitles {

class LatestArrivals {
 public:
  // Whether an operation on `name` from a request with this arrival comes after every
  // one let through for that name; if so it is the name's latest from now on. A call
  // without an arrival number always passes and changes nothing.
  bool let_through(const std::string& name, const Arrival& arrival);

  // Names remembered now.
  std::size_t names() const { return latest_.size(); }

 private:
  // Forgets the names whose latest operation is no later than the oldest open request.
  void forget_settled(std::uint64_t oldest_open);
  void forget_entry(std::uint64_t number, const std::string& name);

  std::unordered_map<std::string, std::uint64_t> latest_;
  // The same entries, oldest first (one request may have acted on several names).
  std::multimap<std::uint64_t, std::string> by_arrival_;
};

}  // namespace ostrelo::subtitles
