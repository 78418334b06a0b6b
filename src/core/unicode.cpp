/*
 * Decodes and encodes UTF-8 and builds trimming, counting, cutting and character classes on top.
 * The text helpers step through their input with next_code_point(), which moves pos forward by at
 * least one byte even on malformed input, so their loops end. It reads text[pos] unchecked, so pos
 * must be below text.size() on entry. The helpers that return a string_view point into the
 * caller's text, which has to outlive the result.
 */
#include "core/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ostrelo::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "core/unicode_classes.inc"

// Whether cp lies in one of the sorted, disjoint ranges.
template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t cp) {
  const auto starts_after = [](std::uint32_t value, const CodePointRange& range) { return value < range.first; };
  // Finds the first range that starts after cp, so only the range before it can hold cp. With
  // ranges 10-20 and 30-40, 25 lands on the second, steps back to the first and fails against its
  // end, 20. When the search stops at the first range there is none before it to look at.
  const auto after = std::upper_bound(std::begin(ranges), std::end(ranges), static_cast<std::uint32_t>(cp), starts_after);
  return after != std::begin(ranges) && cp <= std::prev(after)->last;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool take_well_formed(std::string_view text, std::size_t& pos) {
  static constexpr std::string_view kEncodedReplacement = "\xEF\xBF\xBD";
  const std::size_t start = pos;
  // U+FFFD alone is ambiguous, so the bytes consumed decide: a real one took the three bytes EF BF
  // BD, a failed decode took a single byte.
  return next_code_point(text, pos) != kReplacement ||
         text.substr(start, pos - start) == kEncodedReplacement;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t cp;
  // The smallest code point that needs this length; the check after the loop uses it to refuse
  // longer spellings than necessary.
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // A sequence cut off by the end of the text gives up its lead byte only, so the bytes E2 82 at
  // the end yield two U+FFFD. The check also keeps the loop below inside the text.
  if (pos + length > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) {
      // Skipping just the lead lets the byte that broke the sequence be decoded afresh: C3 41
      // gives U+FFFD, then "A".
      ++pos;
      return kReplacement;
    }
    // Six payload bits join per byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte & 0x3F);
  }
  // Refuses overlong forms (C0 80 would be 0), values past the Unicode limit (F4 90 80 80 would be
  // 0x110000) and UTF-16 surrogates.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += length;
  return cp;
}

// Picks the length by the size of cp, so U+00E9 becomes C3 A9. The value is not checked: the
// caller passes a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x1C && cp <= 0x20) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

namespace {

// An ASCII byte that is no white space: text that begins and ends with one needs no trim.
bool is_ascii_content(char c) { return c > 0x20 && c < 0x7F; }

}  // namespace

std::string_view trim(std::string_view text) {
  if (!text.empty() && is_ascii_content(text.front()) && is_ascii_content(text.back())) return text;
  std::size_t begin = 0;
  std::size_t end = text.size();
  std::size_t pos = 0;
  bool seen_content = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (is_white_space(cp)) continue;
    if (!seen_content) begin = start;
    seen_content = true;
    // Moves past each content character, so white space between words stays inside the result
    // while a trailing run is left out.
    end = pos;
  }
  // The empty result still points at the end of the text rather than at null.
  if (!seen_content) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](char32_t) { ++count; });
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Stops at whichever ends first, so a count beyond the text returns all of it, and the cut does
  // not split a well-formed sequence.
  while (count > 0 && pos < text.size()) {
    next_code_point(text, pos);
    --count;
  }
  return text.substr(0, pos);
}

namespace {

char lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_byte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_byte(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper_byte(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_byte(x) == lower_byte(y);
         });
}

bool is_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return in_ranges(kLetterRanges, cp);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return in_ranges(kNumericRanges, cp);
}

}  // namespace ostrelo::unicode
