/*
 * Runs a table of lines against is_target_script, which tells whether a line is already in the
 * script of its target. Chinese needs ideographs above three tenths of the line's code points, and
 * a single kana or hangul rules it out: 日本語の字幕 has 5 of 6 and still fails. Kana for Japanese and
 * hangul for Korean count without that ratio, as 4 of 16 and 2 of 8 pass. A blank line passes even
 * for English.
 */
#include "translate/script.hpp"

#include <gtest/gtest.h>

namespace ostrelo::translate {
namespace {

struct ScriptCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold just ASCII
  // letters, digits and underscores.
  std::string name;
  std::string text;
  std::string target;
  bool expected;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class TargetScript : public testing::TestWithParam<ScriptCase> {};

TEST_P(TargetScript, TellsLinesAlreadyInTheTargetsScript) {
  EXPECT_EQ(is_target_script(GetParam().text, GetParam().target), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TargetScript,
    testing::Values(
        ScriptCase{"chinese_with_latin_above_ratio", "你好世界 OK", "zh-CN", true},  // 4 of 7
        ScriptCase{"mostly_latin", "你好 world", "zh-CN", false},                     // 2 of 8
        ScriptCase{"ratio_exactly_three_tenths", "你好吗abcdefg", "zh-CN", false},    // 3 of 10
        ScriptCase{"ratio_just_above", "你好吗abcdef", "zh-CN", true},                // 3 of 9
        ScriptCase{"surrounding_blanks_not_counted", "  你好 world\u3000 ", "zh-CN", false},
        ScriptCase{"extension_a_counts", "\u3400\u4DBF", "zh-CN", true},
        ScriptCase{"japanese_kanji_and_kana_for_chinese", "日本語の字幕", "zh-CN", false},
        ScriptCase{"hangul_for_chinese", "漢字한", "zh-TW", false},
        ScriptCase{"kanji_only_for_japanese", "漢字", "ja", false},
        ScriptCase{"one_katakana_word_for_japanese", "Hello カタカナ world", "ja", true},
        ScriptCase{"hangul_for_korean", "안녕 hello", "ko", true},
        ScriptCase{"latin_for_korean", "hello", "ko", false},
        ScriptCase{"english_for_english", "Hello world", "en", false},
        ScriptCase{"prefix_compared_with_case", "你好世界", "ZH", false},
        ScriptCase{"empty_text", " ", "en", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrelo::translate
