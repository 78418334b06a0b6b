/*
 * Converts bytes to padded base64 text and back. encode() turns three bytes into four characters
 * and pads a shorter rest; decode() shifts in six bits per character and emits three bytes
 * whenever a group of four is full. Decoding is lenient about characters outside the alphabet,
 * which it skips, but throws DecodeError when the text ends inside a group. The decoding table is
 * derived from the encoding alphabet at compile time, so the two cannot disagree.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace ostrelo::base64 {
namespace {

constexpr std::int8_t kSkip = -1;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(kSkip);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kTable = make_table();

char digit(std::uint32_t bits, int shift) { return kAlphabet[(bits >> shift) & 0x3F]; }

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 4 * (6 / 3) = 8 characters.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
  // neighbours' bits.
  const auto byte = [&bytes](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += {digit(bits, 18), digit(bits, 12), digit(bits, 6), digit(bits, 0)};
  }
  if (const std::size_t rest = bytes.size() - i; rest == 1) {
    const std::uint32_t bits = byte(i) << 16;
    out += {digit(bits, 18), digit(bits, 12), '=', '='};
  } else if (rest == 2) {
    const std::uint32_t bits = (byte(i) << 16) | (byte(i + 1) << 8);
    out += {digit(bits, 18), digit(bits, 12), digit(bits, 6), '='};
  }
  return out;
}

// The bytes of a group that padding ends after two characters (one byte) or three (two).
void append_short_group(std::string& out, std::uint32_t bits, std::size_t in_group) {
  // Two characters hold 12 bits, the low 4 of them filler: "QQ" is 16 and 16, so bits is 0x410 and
  // the shift gives 0x41, "A".
  if (in_group == 2) {
    out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  } else {
    // Three characters hold 18 bits: two bytes above 2 filler bits.
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  std::size_t in_group = 0;     // data characters of the current group of four
  std::size_t data_chars = 0;   // data characters read in all
  std::size_t pads = 0;         // "=" counted for the current group
  for (const char c : text) {
    if (c == '=') {
      // Padding counts only after two data characters of a group, and ends the data
      // once it completes the group.
      if (in_group >= 2 && in_group + ++pads >= 4) {
        append_short_group(out, bits, in_group);
        return out;
      }
      continue;
    }
    const std::int8_t value = kTable[static_cast<unsigned char>(c)];
    // A skipped character leaves the group as it was, so "Q Q==" decodes like "QQ==".
    if (value == kSkip) continue;
    ++data_chars;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++in_group < 4) continue;
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    out.push_back(static_cast<char>(bits & 0xFF));
    bits = 0;
    in_group = 0;
    pads = 0;
  }
  // A lone character carries six bits, too few for a byte, so no padding could complete it.
  if (in_group == 1) {
    throw DecodeError(fmt::format(
        "Invalid base64-encoded string: number of data characters ({}) cannot be 1 more "
        "than a multiple of 4",
        data_chars));
  }
  // Two or three characters were left without enough "=" to fill the group, as in "QQ=".
  if (in_group != 0) throw DecodeError("Incorrect padding");
  return out;
}

}  // namespace ostrelo::base64
