/*
 * Reduces a stored JSON cue list to ids and texts, then answers lookups by position. The cues are
 * gathered first and indexed by id afterwards. Content of an unexpected shape gives an empty list,
 * not an exception.
 */
#include "read_ahead/cue_list.hpp"

#include "core/unicode.hpp"

namespace ostrelo::read_ahead {
namespace {

std::optional<std::string> text_member(Json& cue, const char* name) {
  const auto found = cue.find(name);
  if (found == cue.end() || !found->is_string()) return std::nullopt;
  // Moves the text out of the JSON, which from_stored owns and discards.
  return std::move(found->get_ref<std::string&>());
}

}  // namespace

CueList CueList::from_stored(Json stored) {
  CueList list;
  if (!stored.is_object()) return list;
  const auto cues = stored.find("cues");
  if (cues == stored.end() || !cues->is_array()) return list;
  list.cues_.reserve(cues->size());
  for (Json& cue : *cues) {
    if (!cue.is_object()) continue;
    std::optional<std::string> id = text_member(cue, "cue_id");
    std::optional<std::string> text = text_member(cue, "text");
    if (id && text) list.cues_.push_back(Cue{std::move(*id), std::move(*text)});
  }
  list.positions_.reserve(list.cues_.size());
  for (std::size_t position = 0; position < list.cues_.size(); ++position) {
    // try_emplace keeps the first entry: an id at positions 0 and 2 stays at 0.
    list.positions_.try_emplace(list.cues_[position].id, position);
  }
  return list;
}

std::optional<std::size_t> CueList::position_of(std::string_view cue_id) const {
  const auto found = positions_.find(cue_id);
  if (found == positions_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::size_t> CueList::following(std::size_t position, std::size_t count) const {
  std::vector<std::size_t> next;
  // Blank cues don't use up the count: after position 2, with 3 blank, a count of 2 gives 4 and 5.
  for (std::size_t at = position + 1; at < cues_.size() && next.size() < count; ++at) {
    if (!unicode::is_blank(cues_[at].text)) next.push_back(at);
  }
  return next;
}

}  // namespace ostrelo::read_ahead
