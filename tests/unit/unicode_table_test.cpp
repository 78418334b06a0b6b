// The letter and numeric classes of core/unicode come from tables kept with the sources;
// here they are held against ICU, where they were taken from, for every code point.
#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/unicode.hpp"

namespace ostrelo {
namespace {

bool icu_letter(UChar32 cp) {
  const auto category = u_charType(cp);
  return category == U_UPPERCASE_LETTER || category == U_LOWERCASE_LETTER || category == U_TITLECASE_LETTER ||
         category == U_MODIFIER_LETTER || category == U_OTHER_LETTER;
}

bool icu_numeric(UChar32 cp) {
  const auto type = u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT || type == U_NT_NUMERIC;
}

TEST(UnicodeTables, AgreeWithIcuForEveryCodePoint) {
  std::vector<std::uint32_t> letter_mismatches;
  std::vector<std::uint32_t> numeric_mismatches;
  std::size_t letters = 0;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool letter = icu_letter(cp);
    letters += letter ? 1 : 0;
    if (unicode::is_letter(static_cast<char32_t>(cp)) != letter) letter_mismatches.push_back(cp);
    if (unicode::is_numeric(static_cast<char32_t>(cp)) != icu_numeric(cp)) numeric_mismatches.push_back(cp);
  }
  EXPECT_EQ(letter_mismatches, std::vector<std::uint32_t>{});
  EXPECT_EQ(numeric_mismatches, std::vector<std::uint32_t>{});
  // Beyond the last code point nothing is in either class.
  EXPECT_FALSE(unicode::is_letter(0x110000) || unicode::is_numeric(0x110000));
  EXPECT_FALSE(unicode::is_letter(0xFFFFFFFF) || unicode::is_numeric(0xFFFFFFFF));
  // ICU without its data would call nothing a letter, and an empty table would agree.
  EXPECT_GT(letters, 100000u);
}

}  // namespace
}  // namespace ostrelo
