// What read-ahead keeps of a video's stored cue list: each cue's id and text, in order,
// and where each id first stands. Nothing else of the file (times, title, address).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace ostrelo::read_ahead {

struct Cue {
  std::string id;
  std::string text;
};

class CueList {
 public:
  // The cues of a stored file's content, taken over from it: those with a text id and a
  // text, in their order (a damaged cue is left out rather than losing the list).
  static CueList from_stored(Json stored);

  CueList() = default;
  CueList(CueList&&) = default;
  CueList& operator=(CueList&&) = default;
  CueList(const CueList&) = delete;
  CueList& operator=(const CueList&) = delete;

  // Where the first cue with this id stands; nothing when the list has none.
  std::optional<std::size_t> position_of(std::string_view cue_id) const;
  // Up to `count` positions after `position`, in order, of cues whose text is not blank.
  std::vector<std::size_t> following(std::size_t position, std::size_t count) const;

  const Cue& at(std::size_t position) const { return cues_.at(position); }
  std::size_t size() const { return cues_.size(); }

 private:
  std::vector<Cue> cues_;
  // Views of the ids in cues_, whose characters stay where they are once the list is made.
  std::unordered_map<std::string_view, std::size_t> positions_;
};

}  // namespace ostrelo::read_ahead
