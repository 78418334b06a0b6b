/*
 * Pins down the UTF-8 helpers that work on code points: white space and trimming, counting and
 * cutting, decoding of damaged bytes, character classes and ASCII-only case changes. Malformed
 * input does not raise an error; the decoder yields U+FFFD for a bad byte and goes on.
 * take_well_formed adds what that loses, namely whether the bytes themselves were valid.
 */
#include "core/unicode.hpp"

#include <gtest/gtest.h>

namespace ostrelo {
namespace {

TEST(Unicode, WhiteSpaceSetIsExactlyTheServicesOwn) {
  // The separators U+001C to U+001F belong to the set although Unicode's White_Space property
  // leaves them out.
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
                            0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                            0x202F, 0x205F, 0x3000};
  for (char32_t cp : white) EXPECT_TRUE(unicode::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // Zero-width space, BOM, Mongolian vowel separator and ordinary text are not white space.
  const char32_t other[] = {0x08, 0x0E, 0x1B, 0x21, 0x200B, 0xFEFF, 0x180E, 0x2060, U'a'};
  for (char32_t cp : other) EXPECT_FALSE(unicode::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

struct TrimCase {
  const char* input;
  const char* trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesWhiteSpaceAtBothEnds) {
  EXPECT_EQ(unicode::trim(GetParam().input), GetParam().trimmed);
  // is_blank must agree with trim: a text is blank exactly when trimming leaves nothing.
  EXPECT_EQ(unicode::is_blank(GetParam().input), std::string_view(GetParam().trimmed).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    testing::Values(TrimCase{"", ""}, TrimCase{"   ", ""}, TrimCase{" Hello ", "Hello"},
                    TrimCase{"\u3000字幕\u3000", "字幕"}, TrimCase{"\u00a0a b\u2029", "a b"},
                    TrimCase{"\x1c\x1f", ""}, TrimCase{"\u200bx\u200b", "\u200bx\u200b"},
                    TrimCase{"\t\n\r x \u0085", "x"}));

// "a字😀" takes 1 + 3 + 4 bytes but counts as 3. A limit beyond the end gives the whole text, and a
// limit of 0 gives an empty one.
TEST(Unicode, CountsAndCutsInCodePoints) {
  EXPECT_EQ(unicode::code_point_count("a字😀"), 3u);
  EXPECT_EQ(unicode::first_code_points("a字😀b", 3), "a字😀");
  EXPECT_EQ(unicode::first_code_points("ab", 50), "ab");
  EXPECT_EQ(unicode::first_code_points("字幕", 0), "");
}

TEST(Unicode, InvalidBytesCountAsReplacementCharacters) {
  std::u32string seen;
  // The literal is read as a C string, so \x00 ends it and is not seen as a code point. That
  // leaves \xe5, the lead of a three-byte sequence, with nothing after it.
  unicode::for_each_code_point("a\xff\xe5\x00", [&](char32_t cp) { seen += cp; });
  EXPECT_EQ(seen, (std::u32string{U'a', 0xFFFD, 0xFFFD}));
}

struct SequenceCase {
  const char* name;
  std::string bytes;
  bool well_formed;
  std::size_t taken;  // bytes the step moves past
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class WellFormed : public ::testing::TestWithParam<SequenceCase> {};

// A written U+FFFD and a bad byte decode to the same code point, so the return value is what tells
// them apart. A good sequence moves pos past all its bytes, a bad one by a single byte, so a loop
// still advances.
TEST_P(WellFormed, TellsAWrittenReplacementCharacterFromABadByte) {
  std::size_t pos = 0;
  EXPECT_EQ(unicode::take_well_formed(GetParam().bytes, pos), GetParam().well_formed);
  EXPECT_EQ(pos, GetParam().taken);
}

// \xC0\xAF is a two-byte form of "/", and \xED\xA0\x80 encodes the surrogate U+D800; UTF-8 forbids
// both. "cut" has two of three bytes and still moves by one. The x after the written replacement
// shows that reading stops at its third byte.
INSTANTIATE_TEST_SUITE_P(
    Table, WellFormed,
    ::testing::Values(SequenceCase{"ascii", "a", true, 1}, SequenceCase{"cjk", "字", true, 3},
                      SequenceCase{"four_bytes", "😀", true, 4},
                      SequenceCase{"written_replacement", "\xEF\xBF\xBDx", true, 3},
                      SequenceCase{"stray_continuation", "\xBF", false, 1},
                      SequenceCase{"overlong", "\xC0\xAF", false, 1},
                      SequenceCase{"surrogate", "\xED\xA0\x80", false, 1},
                      SequenceCase{"cut", "\xE5\xAD", false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Letters include titlecase and modifier forms, and numeric covers fractions, Roman numerals and
// the ideograph 五, not just digits. A combining accent is neither.
TEST(Unicode, LettersAndNumericCharacters) {
  for (char32_t cp : {U'a', U'Z', U'é', U'字', U'ǅ', U'ʰ', U'あ'}) {
    EXPECT_TRUE(unicode::is_letter(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'7', U'٣', U'²', U'½', U'Ⅻ', U'五'}) {
    EXPECT_TRUE(unicode::is_numeric(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'-', U'.', U'_', U'/', U' ', U'\u0301', U'😀'}) {
    EXPECT_FALSE(unicode::is_letter(cp) || unicode::is_numeric(cp))
        << std::hex << static_cast<unsigned>(cp);
  }
}

// The bytes of Ä and é lie outside ASCII and stay unchanged, so é and É compare as different.
TEST(Unicode, AsciiCaseLeavesEveryOtherByteAsItIs) {
  EXPECT_EQ(unicode::ascii_lower("HTTP://Ä-Zz@"), "http://Ä-zz@");
  EXPECT_EQ(unicode::ascii_upper("sec-ms-gec é"), "SEC-MS-GEC é");
  EXPECT_TRUE(unicode::equals_ignoring_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_TRUE(unicode::equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(unicode::equals_ignoring_ascii_case("é", "É"));
  EXPECT_FALSE(unicode::equals_ignoring_ascii_case("COM", "COM1"));
  EXPECT_FALSE(unicode::equals_ignoring_ascii_case("[", "{"));  // 0x5B and 0x7B differ by 0x20 too
}

}  // namespace
}  // namespace ostrelo
