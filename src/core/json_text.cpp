/*
 * Turns Json values into text for several layouts through one recursive writer. The public dump
 * functions differ only in the Layout they pass to dump, which collects everything in one string
 * that append_value extends as it walks the tree. Strings go through append_string and
 * floating-point numbers through number_text, so escaping and number format are the same in each
 * layout apart from the ASCII-only choice. No state is kept between calls.
 */
#include "core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/unicode.hpp"

namespace ostrelo::json_text {
namespace {

struct Layout {
  std::string_view item_separator;  // between members or elements
  std::string_view key_separator;   // between a name and its value
  std::string_view line_break;      // empty: everything on one line
  bool ascii_only;
};

// Splits the shortest round-trip form into its digits and decimal exponent.
struct Decimal {
  std::string digits;  // without sign, dot or leading zeros
  int exponent;        // value = 0.d1d2d3... x 10^exponent
};

// Expects a finite magnitude above zero; number_text filters out the rest. For 1234.5 to_chars
// gives "1.2345e+03", which becomes digits "12345" and exponent 4, that is 0.12345 x 10^4.
Decimal shortest_decimal(double magnitude) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                                 std::chars_format::scientific);
  (void)ec;
  // to_chars writes no terminating zero, so the text is bounded by the returned end pointer.
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  auto e_pos = text.find('e');
  std::string mantissa(text.substr(0, e_pos));
  int exponent = std::stoi(std::string(text.substr(e_pos + 1)));
  mantissa.erase(std::remove(mantissa.begin(), mantissa.end(), '.'), mantissa.end());
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
  // One is added because the dot moves from behind the first digit to before it.
  return {mantissa, exponent + 1};
}

// The exponent says where the dot falls among the digits. Digits "12" with exponent -3 give
// "0.00012", "1" with 3 gives "100.0", and "12345" with 4 gives "1234.5".
std::string fixed_form(const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent <= 0) {
    return "0." + std::string(static_cast<std::size_t>(-d.exponent), '0') + d.digits;
  }
  // The dot lies at or behind the last digit: zeros fill the gap, and ".0" keeps the number
  // recognisable as floating-point.
  if (d.exponent >= n) {
    return d.digits + std::string(static_cast<std::size_t>(d.exponent - n), '0') + ".0";
  }
  return d.digits.substr(0, static_cast<std::size_t>(d.exponent)) + "." +
         d.digits.substr(static_cast<std::size_t>(d.exponent));
}

// Digits "15" with exponent -6 give "1.5e-07": the stored exponent drops by one because a digit
// now stands before the dot, and the printed one has a sign and at least two digits.
std::string exponent_form(const Decimal& d) {
  std::string out = d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  const int e = d.exponent - 1;
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", e < 0 ? '-' : '+', std::abs(e));
  return out + exp_text;
}

// Writes exactly four hex digits, highest first, so the unit must fit in 16 bits; larger code
// points have to be split by the caller.
void append_hex_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

bool is_plain_ascii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

void append_escaped_code_point(std::string& out, char32_t cp, bool ascii_only) {
  switch (cp) {
    case U'"': out += "\\\""; return;
    case U'\\': out += "\\\\"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    default: break;
  }
  if (cp < 0x20) {
    append_hex_escape(out, cp);
  } else if (cp < 0x80 || !ascii_only) {
    unicode::append_utf8(out, cp);
  } else if (cp <= 0xFFFF) {
    append_hex_escape(out, cp);
  } else {
    const char32_t v = cp - 0x10000;
    append_hex_escape(out, 0xD800 + (v >> 10));
    append_hex_escape(out, 0xDC00 + (v & 0x3FF));
  }
}

// Runs of printable ASCII, and of well-formed UTF-8 when non-ASCII is written as itself,
// are copied whole; everything else goes code point by code point, so that invalid UTF-8
// comes out as U+FFFD.
void append_string(std::string& out, std::string_view text, bool ascii_only) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t run = pos;
    while (run < text.size()) {
      const auto byte = static_cast<unsigned char>(text[run]);
      if (is_plain_ascii(byte)) {
        ++run;
        continue;
      }
      // A byte below 0x80 that gets here is a control character, a quote or a backslash and needs
      // escaping; in ASCII-only mode each non-ASCII byte ends the run too.
      if (ascii_only || byte < 0x80) break;
      // A well-formed sequence is its own UTF-8 text and joins the run.
      std::size_t after = run;
      if (!unicode::take_well_formed(text, after)) break;
      run = after;
    }
    out.append(text.data() + pos, run - pos);
    pos = run;
    // The run may have reached the end of the text, where no code point is left to read. Otherwise
    // next_code_point moves pos on, which keeps the loop advancing even when the run was empty.
    if (pos == text.size()) break;
    append_escaped_code_point(out, unicode::next_code_point(text, pos), ascii_only);
  }
  out += '"';
}

// An empty line break switches off indentation as well, so one-line layouts need no separate path
// in append_value.
void append_indent(std::string& out, const Layout& layout, int depth) {
  if (layout.line_break.empty()) return;
  out += layout.line_break;
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// The depth is that of the value itself: its children are indented one level deeper, and the
// closing bracket returns to its own level. Recursion goes as deep as the value is nested.
void append_value(std::string& out, const Json& value, const Layout& layout, int depth) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += number_text(value.get<double>()); return;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), layout.ascii_only);
      return;
    case Json::value_t::array: {
      // Returning early keeps an empty list as "[]" in the indented layout too, without a line
      // break between the brackets.
      if (value.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += layout.item_separator;
        first = false;
        append_indent(out, layout, depth + 1);
        append_value(out, element, layout, depth + 1);
      }
      append_indent(out, layout, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) { out += "{}"; return; }
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += layout.item_separator;
        first = false;
        append_indent(out, layout, depth + 1);
        append_string(out, name, layout.ascii_only);
        out += layout.key_separator;
        append_value(out, member, layout, depth + 1);
      }
      append_indent(out, layout, depth);
      out += '}';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

std::string dump(const Json& value, const Layout& layout) {
  std::string out;
  out.reserve(256);
  append_value(out, value, layout, 0);
  return out;
}

}  // namespace

// NaN and the infinities are dealt with first because their to_chars text has no exponent for
// shortest_decimal to split off.
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Negative zero compares equal to zero, so only signbit can tell them apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal d = shortest_decimal(std::fabs(value));
  // The thresholds refer to the exponent with one digit before the dot: 0.0001 has -4 and stays in
  // fixed form, while 1e16 has 16 and becomes "1e+16".
  const int scientific_exponent = d.exponent - 1;
  const bool use_exponent = scientific_exponent < -4 || scientific_exponent >= 16;
  std::string text = use_exponent ? exponent_form(d) : fixed_form(d);
  return value < 0 ? "-" + text : text;
}

std::string quoted(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can make the string grow further.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_quoted(std::string& out, std::string_view text) { append_string(out, text, false); }

std::string dump_compact(const Json& value) {
  return dump(value, {",", ":", "", false});
}

std::string dump_file(const Json& value, const FileTextOptions& options) {
  return dump(value, {",", ": ", options.line_break, options.ascii_only});
}

std::string dump_spaced(const Json& value) {
  return dump(value, {", ", ": ", "", true});
}

}  // namespace ostrelo::json_text
