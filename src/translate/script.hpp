// Whether a line is already written in the script of the target language, so that it
// needs no translation.
#pragma once

#include <string_view>

namespace ostrelo::translate {

// Target "zh...": no kana or Hangul, and more than 30 % of the code points (after
// trimming) are CJK ideographs (U+4E00-U+9FFF, U+3400-U+4DBF). Target "ja...": any kana
// (U+3040-U+30FF). Target "ko...": any Hangul syllable (U+AC00-U+D7AF). Any other target:
// false. An empty text counts as written in the target's script. Prefixes are compared
// with case.
bool is_target_script(std::string_view text, std::string_view target);

}  // namespace ostrelo::translate
