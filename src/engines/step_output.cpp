#include "engines/step_output.hpp"

#include "core/unicode.hpp"

namespace ostrelo::engines {
namespace {

// Raw bytes kept of one line: enough for the longest line in any encoding of it; the
// rest of a longer line is dropped until its end.
constexpr std::size_t kMaxPendingBytes = kMaxOutputLineCodePoints * 4;

// Valid UTF-8 for the text, with U+FFFD for each byte that does not decode.
std::string decoded(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  unicode::for_each_code_point(bytes, [&text](char32_t cp) { unicode::append_utf8(text, cp); });
  return text;
}

std::string without_trailing_space(std::string_view text) {
  std::string kept;
  std::size_t kept_length = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = unicode::next_code_point(text, pos);
    if (!unicode::is_white_space(cp)) kept_length = pos;
  }
  return std::string(text.substr(0, kept_length));
}

}  // namespace

OutputLines::OutputLines(std::function<void(const std::string&)> on_line) : on_line_(std::move(on_line)) {}

void OutputLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find_first_of("\r\n");
    const std::string_view part = bytes.substr(0, end);
    if (pending_.size() < kMaxPendingBytes) pending_.append(part.substr(0, kMaxPendingBytes - pending_.size()));
    if (end == std::string_view::npos) return;
    end_line();
    bytes.remove_prefix(end + 1);
  }
}

void OutputLines::finish() { end_line(); }

void OutputLines::end_line() {
  // A CR LF ends a line at the CR and leaves an empty one at the LF, which is dropped.
  const std::string line = without_trailing_space(decoded(pending_));
  pending_.clear();
  if (line.empty()) return;
  on_line_(std::string(unicode::first_code_points(line, kMaxOutputLineCodePoints)));
}

}  // namespace ostrelo::engines
