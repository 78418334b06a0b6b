// The translations that the engine handed out last, each with the line it translated and
// the languages it was asked for, found by the translation's text: so that a text that
// comes back to the service (a line to be spoken) is known as the translation of a line.
// At most a fixed number of entries and bytes, the least recently given dropped first.
// Used from the event loop only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/lru_map.hpp"

namespace ostrelo::translate {

// A line as it was translated: its trimmed text, the effective target, the source as given.
struct TranslatedLine {
  std::string text;
  std::string target;
  std::string source;

  bool is(std::string_view other_text, std::string_view other_target, std::string_view other_source) const {
    return text == other_text && target == other_target && source == other_source;
  }
};

class RecentAnswers {
 public:
  RecentAnswers(std::size_t max_entries, std::size_t max_bytes) : answers_(max_bytes, max_entries) {}

  // Notes that `translation` was given for the line; it becomes the most recent answer.
  void note(const std::string& translation, std::string_view text, std::string_view target,
            std::string_view source) {
    if (const TranslatedLine* known = answers_.find_kept(translation); known && known->is(text, target, source)) {
      return;
    }
    const std::size_t cost = 2 * translation.size() + text.size() + target.size() + source.size() + kEntryBytes;
    answers_.put(translation, TranslatedLine{std::string(text), std::string(target), std::string(source)}, cost);
  }

  // The line that `translation` was last given for; null when it is none of the recent
  // answers. Valid until the next note.
  const TranslatedLine* line_of(const std::string& translation) { return answers_.find_kept(translation); }

  std::size_t size() const { return answers_.entries(); }

 private:
  // The list and index nodes around an entry, and its strings' own objects.
  static constexpr std::size_t kEntryBytes = 256;

  LruMap<TranslatedLine> answers_;
};

}  // namespace ostrelo::translate
