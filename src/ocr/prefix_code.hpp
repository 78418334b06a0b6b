// Canonical prefix codes as a PNG's compressed data and a lossless WebP stream write them:
// each symbol's code follows from the code lengths alone (shorter codes first, then lower
// symbols), and the stream is read from the lowest bit of each byte up, each code's
// highest bit first. Which lengths a format accepts (whether a code may leave codes
// unused, what a code of one symbol reads as) is the format's own rule: the table tells
// what the lengths give, and the format's reader checks it.
#pragma once

#include <array>
#include <cstdint>

namespace ostrelo::ocr {

inline constexpr int kLongestPrefixCode = 15;

// The code of `symbols` lengths (0 for a symbol without a code, at most 15), of an
// alphabet of at most kMostSymbols. Codes of up to kFastBits bits are found in one table
// entry, longer ones a bit at a time.
template <int kMostSymbols>
class PrefixCodeTable {
  static_assert(kMostSymbols <= 4096, "a table entry holds the symbol in 12 bits");

 public:
  PrefixCodeTable(const std::uint8_t* lengths, int symbols) {
    for (int symbol = 0; symbol < symbols; ++symbol) ++counts_[lengths[symbol]];
    counts_[0] = 0;
    for (int length = 1; length <= kLongestPrefixCode; ++length) {
      coded_symbols_ += counts_[length];
      unused_codes_ = unused_codes_ * 2 - counts_[length];
    }
    // Lengths that over-subscribe the code give no table: every format refuses them.
    if (unused_codes_ >= 0) place_symbols(lengths, symbols);
  }

  // Symbols that have a code.
  int coded_symbols() const { return coded_symbols_; }
  // Codes of 15 bits that the lengths leave unused: 0 for a complete code, below 0 for
  // lengths that over-subscribe it (whose table finds nothing).
  int unused_codes() const { return unused_codes_; }

  struct Found {
    int symbol = 0;
    int length = 0;  // 0 where no code begins the bits
  };

  // The symbol whose code begins `ahead`, the next 15 bits of the stream (its first bit
  // the lowest), and the length of that code.
  Found find(std::uint32_t ahead) const {
    if (const std::uint16_t entry = fast_[ahead & (kFastEntries - 1)]; entry != 0) return {entry >> 4, entry & 15};
    int code = 0;
    int first = 0;
    int index = 0;
    for (int length = 1; length <= kLongestPrefixCode; ++length) {
      code |= static_cast<int>((ahead >> (length - 1)) & 1);
      const int count = counts_[length];
      if (code - first < count) return {sorted_[index + code - first], length};
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return {};
  }

 private:
  static constexpr int kFastBits = 9;
  static constexpr int kFastEntries = 1 << kFastBits;

  void place_symbols(const std::uint8_t* lengths, int symbols) {
    std::array<int, kLongestPrefixCode + 2> offsets{};
    for (int length = 1; length <= kLongestPrefixCode; ++length)
      offsets[length + 1] = offsets[length] + counts_[length];
    std::array<int, kLongestPrefixCode + 1> next{};
    for (int length = 1, code = 0; length <= kLongestPrefixCode; ++length) {
      code = (code + counts_[length - 1]) << 1;
      next[length] = code;
    }
    for (int symbol = 0; symbol < symbols; ++symbol) {
      const int length = lengths[symbol];
      if (length == 0) continue;
      sorted_[offsets[length]++] = static_cast<std::uint16_t>(symbol);
      const int code = next[length]++;
      if (length > kFastBits) continue;
      // The stream holds a code's highest bit first, and is read from the lowest bit up.
      int reversed = 0;
      for (int bit = 0; bit < length; ++bit) reversed |= ((code >> bit) & 1) << (length - 1 - bit);
      for (int entry = reversed; entry < kFastEntries; entry += 1 << length) {
        fast_[entry] = static_cast<std::uint16_t>(symbol << 4 | length);
      }
    }
  }

  int coded_symbols_ = 0;
  int unused_codes_ = 1;
  std::array<int, kLongestPrefixCode + 1> counts_{};
  // The symbols in the order of their codes.
  std::array<std::uint16_t, kMostSymbols> sorted_{};
  // By the code's first kFastBits bits as they stand in the stream: the symbol << 4 and
  // the code's length; 0 for a longer code, or where no code begins.
  std::array<std::uint16_t, kFastEntries> fast_{};
};

}  // namespace ostrelo::ocr
