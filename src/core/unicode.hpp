// Text helpers that work in code points, with the service's own white-space set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrelo::unicode {

// Calls fn(char32_t) for each code point of UTF-8 text; an invalid byte gives U+FFFD.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn);

// Decodes the code point at text[pos] and advances pos past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Advances pos past the code point at text[pos] and says whether its bytes are
// well-formed UTF-8: a U+FFFD written out is, a byte that does not decode (which
// next_code_point also gives as U+FFFD) is not.
bool take_well_formed(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);  // empty or white space only

std::size_t code_point_count(std::string_view text);
std::string_view first_code_points(std::string_view text, std::size_t count);

// Case of the ASCII letters A-Z and a-z only; every other byte stays as it is, so
// UTF-8 passes through untouched and the locale plays no part.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The two classes come from tables of the Unicode character database kept with the
// sources (unicode_classes.inc, written by tools/make_unicode_classes.cpp).
// General categories Lu, Ll, Lt, Lm, Lo.
bool is_letter(char32_t cp);
// Numeric type decimal, digit or numeric.
bool is_numeric(char32_t cp);

template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) fn(next_code_point(text, pos));
}

}  // namespace ostrelo::unicode
