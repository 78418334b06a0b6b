/*
 * Tells whether a line is already in the target's script: one pass over the trimmed text gathers
 * counts, and the target's prefix picks the test applied to them.
 */
#include "translate/script.hpp"

#include <cstddef>

#include "core/unicode.hpp"

namespace ostrelo::translate {
namespace {

bool is_ideograph(char32_t cp) { return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF); }
bool is_kana(char32_t cp) { return cp >= 0x3040 && cp <= 0x30FF; }
bool is_hangul(char32_t cp) { return cp >= 0xAC00 && cp <= 0xD7AF; }

struct ScriptCounts {
  std::size_t all = 0;
  std::size_t ideographs = 0;
  bool kana = false;
  bool hangul = false;
};

ScriptCounts count_scripts(std::string_view text) {
  ScriptCounts counts;
  unicode::for_each_code_point(text, [&counts](char32_t cp) {
    // Spaces, digits and punctuation inside the line count too, and so lower the share of
    // ideographs.
    ++counts.all;
    if (is_ideograph(cp)) ++counts.ideographs;
    counts.kana = counts.kana || is_kana(cp);
    counts.hangul = counts.hangul || is_hangul(cp);
  });
  return counts;
}

}  // namespace

bool is_target_script(std::string_view text, std::string_view target) {
  const std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return true;
  const ScriptCounts counts = count_scripts(trimmed);
  // One kana or Hangul rules out Chinese whatever the share. Otherwise, 3 ideographs in 10 code
  // points fail (30 > 30) and 4 pass (40 > 30).
  if (target.starts_with("zh")) {
    if (counts.kana || counts.hangul) return false;
    // ideographs / all > 0.3, in whole numbers
    return counts.ideographs * 10 > counts.all * 3;
  }
  if (target.starts_with("ja")) return counts.kana;
  if (target.starts_with("ko")) return counts.hangul;
  return false;
}

}  // namespace ostrelo::translate
