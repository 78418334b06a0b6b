// A reader of the lossless WebP bitstream up to the main image's prefix codes. It follows
// the decoder's own reading: bits from the lowest of each byte up, the same checks of
// every code (a code must be complete, unless it has a single symbol, which then takes
// no bits) and of every backward reference, and the same refusal of a stream that ends
// before what it reads.
#include "ocr/webp_lossless_header.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <vector>

#include "ocr/image.hpp"
#include "ocr/prefix_code.hpp"

namespace ostrelo::ocr {
namespace {

// A stream that the decoder refuses, or that ends before what this reader needs of it.
struct Unreadable {};

constexpr int kLiterals = 256;
constexpr int kLengthPrefixes = 24;
constexpr int kDistancePrefixes = 40;
constexpr int kMostCacheBits = 11;
constexpr int kMostSymbols = kLiterals + kLengthPrefixes + (1 << kMostCacheBits);
// Group indices are 16 bits of an entropy image's pixel (its red and green).
constexpr std::uint32_t kGroupIndices = 1u << 16;
// A lossless image's header: signature, width and height, alpha, version.
constexpr std::size_t kHeaderBytes = 5;
// The decoder numbers the groups anew when a stream names more than this.
constexpr std::uint32_t kMostGroupsKept = 1000;

// The bits of a stream, lowest first. The decoder reads a stream through a window of 64
// bits, so one shorter than 8 bytes reads as zeros up to its 64th bit; past that, or past
// its last byte, a read refuses the stream.
class StreamBits {
 public:
  explicit StreamBits(std::string_view bytes)
      : bytes_(bytes), readable_(std::max<std::uint64_t>(64, std::uint64_t{bytes.size()} * 8)) {}

  // The next `count` (at most 24) bits without taking them.
  std::uint32_t peek(int count) {
    while (held_ <= 56) {
      const std::uint64_t byte = next_ < bytes_.size() ? static_cast<unsigned char>(bytes_[next_]) : 0;
      ++next_;
      window_ |= byte << held_;
      held_ += 8;
    }
    return static_cast<std::uint32_t>(window_ & ((std::uint64_t{1} << count) - 1));
  }
  void take(int count) {
    taken_ += static_cast<std::uint64_t>(count);
    if (taken_ > readable_) throw Unreadable{};
    window_ >>= count;
    held_ -= count;
  }
  std::uint32_t read(int count) {
    const std::uint32_t value = peek(count);
    take(count);
    return value;
  }

 private:
  std::string_view bytes_;
  std::uint64_t readable_;
  std::uint64_t taken_ = 0;
  std::size_t next_ = 0;
  std::uint64_t window_ = 0;
  int held_ = 0;
};

// A prefix code of the stream. As the decoder does, it refuses lengths that give no symbol
// a code, and lengths of two symbols or more that do not make a complete code; a code of
// one symbol takes no bits.
class PrefixCode {
 public:
  PrefixCode(const std::uint8_t* lengths, int symbols) : table_(lengths, symbols) {
    if (table_.coded_symbols() == 0) throw Unreadable{};
    if (table_.coded_symbols() == 1) {
      single_ =
          static_cast<int>(std::find_if(lengths, lengths + symbols, [](std::uint8_t l) { return l != 0; }) - lengths);
      return;
    }
    if (table_.unused_codes() != 0) throw Unreadable{};
  }

  int read(StreamBits& bits) const {
    if (single_ >= 0) return single_;
    // A complete code gives a symbol within 15 bits.
    const auto [symbol, length] = table_.find(bits.peek(kLongestPrefixCode));
    if (length == 0) throw Unreadable{};
    bits.take(length);
    return symbol;
  }

 private:
  int single_ = -1;
  PrefixCodeTable<kMostSymbols> table_;
};

// The order in which a stream gives the lengths of the code-length code's 19 symbols
// (literal lengths 0 to 15; 16 repeats the last length that was not 0, 17 and 18 repeat 0).
constexpr std::array<std::uint8_t, 19> kLengthCodeOrder = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                           7,  8,  9, 10, 11, 12, 13, 14, 15};

// Lengths coded with a code of their own; a stream may say how many of them it gives, and
// the rest are 0.
void read_coded_lengths(StreamBits& bits, std::uint8_t* lengths, int symbols) {
  std::array<std::uint8_t, kLengthCodeOrder.size()> length_code_lengths{};
  const std::uint32_t given = bits.read(4) + 4;
  for (std::uint32_t i = 0; i < given; ++i)
    length_code_lengths[kLengthCodeOrder[i]] = static_cast<std::uint8_t>(bits.read(3));
  const PrefixCode length_code(length_code_lengths.data(), static_cast<int>(length_code_lengths.size()));
  int left = symbols;
  if (bits.read(1) == 1) {
    const int width = 2 + 2 * static_cast<int>(bits.read(3));
    left = 2 + static_cast<int>(bits.read(width));
    if (left > symbols) throw Unreadable{};
  }
  std::uint8_t previous = 8;
  for (int symbol = 0; symbol < symbols && left-- > 0;) {
    const int length = length_code.read(bits);
    if (length < 16) {
      lengths[symbol++] = static_cast<std::uint8_t>(length);
      if (length != 0) previous = static_cast<std::uint8_t>(length);
      continue;
    }
    const bool of_previous = length == 16;
    const int repeat = length == 16   ? 3 + static_cast<int>(bits.read(2))
                       : length == 17 ? 3 + static_cast<int>(bits.read(3))
                                      : 11 + static_cast<int>(bits.read(7));
    if (repeat > symbols - symbol) throw Unreadable{};
    std::fill_n(lengths + symbol, repeat, of_previous ? previous : std::uint8_t{0});
    symbol += repeat;
  }
}

// One prefix code of an alphabet of `symbols`: either "simple" (one or two symbols given
// outright; one beyond the alphabet is left out, as the decoder leaves it out) or coded.
PrefixCode read_code(StreamBits& bits, int symbols) {
  std::array<std::uint8_t, kMostSymbols> lengths{};
  if (bits.read(1) == 1) {
    const bool two = bits.read(1) == 1;
    const std::uint32_t first = bits.read(bits.read(1) == 1 ? 8 : 1);
    if (first < static_cast<std::uint32_t>(symbols)) lengths[first] = 1;
    if (two) {
      const std::uint32_t second = bits.read(8);
      if (second < static_cast<std::uint32_t>(symbols)) lengths[second] = 1;
    }
  } else {
    read_coded_lengths(bits, lengths.data(), symbols);
  }
  return PrefixCode(lengths.data(), symbols);
}

int read_colour_cache_bits(StreamBits& bits) {
  if (bits.read(1) == 0) return 0;
  const int cache_bits = static_cast<int>(bits.read(4));
  if (cache_bits < 1 || cache_bits > kMostCacheBits) throw Unreadable{};
  return cache_bits;
}

// The five codes of a group, read in the stream's order (the members' order): green with
// the length prefixes and the colour cache's indices, red, blue, alpha, distance prefixes.
struct CodeGroup {
  CodeGroup(StreamBits& bits, int cache_bits)
      : green(read_code(bits, kLiterals + kLengthPrefixes + (cache_bits > 0 ? 1 << cache_bits : 0))),
        red(read_code(bits, kLiterals)),
        blue(read_code(bits, kLiterals)),
        alpha(read_code(bits, kLiterals)),
        distance(read_code(bits, kDistancePrefixes)) {}

  PrefixCode green;
  PrefixCode red;
  PrefixCode blue;
  PrefixCode alpha;
  PrefixCode distance;
};

// The colours last seen, by a hash of each.
class ColourCache {
 public:
  explicit ColourCache(int bits) : bits_(bits) {}
  void insert(std::uint32_t argb) {
    if (bits_ > 0) colours_[(0x1e35a7bdu * argb) >> (32 - bits_)] = argb;
  }
  std::uint32_t at(int key) const { return colours_[static_cast<std::size_t>(key)]; }

 private:
  int bits_;
  std::array<std::uint32_t, 1 << kMostCacheBits> colours_{};
};

// A backward reference's length or distance code, from its prefix and extra bits.
std::uint32_t prefixed_value(int prefix, StreamBits& bits) {
  if (prefix < 4) return static_cast<std::uint32_t>(prefix) + 1;
  const int extra = (prefix - 2) >> 1;
  const std::uint32_t offset = (2u + (static_cast<std::uint32_t>(prefix) & 1)) << extra;
  return offset + bits.read(extra) + 1;
}

// The 120 smallest distance codes name pixels near the current one, as column and row
// offsets (a row up and one column left is {1, 1}).
constexpr std::array<std::array<int, 2>, 120> kNearbyPixels = {{
    {0, 1},  {1, 0},  {1, 1},  {-1, 1}, {0, 2},  {2, 0},  {1, 2},  {-1, 2}, {2, 1},  {-2, 1}, {2, 2}, {-2, 2},
    {0, 3},  {3, 0},  {1, 3},  {-1, 3}, {3, 1},  {-3, 1}, {2, 3},  {-2, 3}, {3, 2},  {-3, 2}, {0, 4}, {4, 0},
    {1, 4},  {-1, 4}, {4, 1},  {-4, 1}, {3, 3},  {-3, 3}, {2, 4},  {-2, 4}, {4, 2},  {-4, 2}, {0, 5}, {3, 4},
    {-3, 4}, {4, 3},  {-4, 3}, {5, 0},  {1, 5},  {-1, 5}, {5, 1},  {-5, 1}, {2, 5},  {-2, 5}, {5, 2}, {-5, 2},
    {4, 4},  {-4, 4}, {3, 5},  {-3, 5}, {5, 3},  {-5, 3}, {0, 6},  {6, 0},  {1, 6},  {-1, 6}, {6, 1}, {-6, 1},
    {2, 6},  {-2, 6}, {6, 2},  {-6, 2}, {4, 5},  {-4, 5}, {5, 4},  {-5, 4}, {3, 6},  {-3, 6}, {6, 3}, {-6, 3},
    {0, 7},  {7, 0},  {1, 7},  {-1, 7}, {5, 5},  {-5, 5}, {7, 1},  {-7, 1}, {4, 6},  {-4, 6}, {6, 4}, {-6, 4},
    {2, 7},  {-2, 7}, {7, 2},  {-7, 2}, {3, 7},  {-3, 7}, {7, 3},  {-7, 3}, {5, 6},  {-5, 6}, {6, 5}, {-6, 5},
    {8, 0},  {4, 7},  {-4, 7}, {7, 4},  {-7, 4}, {8, 1},  {8, 2},  {6, 6},  {-6, 6}, {8, 3},  {5, 7}, {-5, 7},
    {7, 5},  {-7, 5}, {8, 4},  {6, 7},  {-6, 7}, {7, 6},  {-7, 6}, {8, 5},  {7, 7},  {-7, 7}, {8, 6}, {8, 7},
}};

// How many pixels back a distance code reaches in an image `width` pixels wide (at least
// one, also where a narrow image puts a near pixel before the first).
std::uint64_t pixel_distance(std::uint32_t code, std::uint32_t width) {
  if (code > kNearbyPixels.size()) return code - kNearbyPixels.size();
  const auto [column, row] = kNearbyPixels[code - 1];
  const std::int64_t distance = static_cast<std::int64_t>(row) * width + column;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(distance, 1));
}

// An entropy-coded subimage of `width` x `height`: its colour cache, its one group of
// codes, then its pixels. With `pixels` it decodes them (as alpha, red, green, blue from
// the highest byte down); without, it passes over them, which the codes allow: what a
// pixel takes of the stream depends on the codes alone, not on the colours before it.
void read_subimage(StreamBits& bits, std::uint32_t width, std::uint32_t height, std::uint32_t* pixels) {
  const int cache_bits = read_colour_cache_bits(bits);
  const CodeGroup codes(bits, cache_bits);
  ColourCache cache(pixels != nullptr ? cache_bits : 0);
  const std::uint64_t total = std::uint64_t{width} * height;
  for (std::uint64_t at = 0; at < total;) {
    const int green = codes.green.read(bits);
    if (green < kLiterals) {
      const auto red = static_cast<std::uint32_t>(codes.red.read(bits));
      const auto blue = static_cast<std::uint32_t>(codes.blue.read(bits));
      const auto alpha = static_cast<std::uint32_t>(codes.alpha.read(bits));
      if (pixels != nullptr) {
        pixels[at] = alpha << 24 | red << 16 | static_cast<std::uint32_t>(green) << 8 | blue;
        cache.insert(pixels[at]);
      }
      ++at;
    } else if (green < kLiterals + kLengthPrefixes) {
      const std::uint32_t length = prefixed_value(green - kLiterals, bits);
      const std::uint64_t distance = pixel_distance(prefixed_value(codes.distance.read(bits), bits), width);
      if (distance > at || length > total - at) throw Unreadable{};
      if (pixels != nullptr) {
        for (std::uint64_t i = at; i < at + length; ++i) {
          pixels[i] = pixels[i - distance];
          cache.insert(pixels[i]);
        }
      }
      at += length;
    } else {
      if (pixels != nullptr) {
        pixels[at] = cache.at(green - kLiterals - kLengthPrefixes);
        cache.insert(pixels[at]);
      }
      ++at;
    }
  }
}

// A side divided into blocks of 1 << bits pixels, the last block possibly cut.
std::uint32_t blocks(std::uint32_t side, int bits) { return (side + (1u << bits) - 1) >> bits; }

enum Transform : std::uint32_t { kPredictor = 0, kColour = 1, kSubtractGreen = 2, kColourIndexing = 3 };

// Reads one transform and passes over its subimage; `coded_width` narrows when colour
// indexing packs several pixels into one.
void read_transform(StreamBits& bits, std::uint32_t& coded_width, std::uint32_t height, unsigned& seen,
                    LosslessCodeLayout& layout) {
  const std::uint32_t type = bits.read(2);
  if ((seen & (1u << type)) != 0) throw Unreadable{};  // each transform at most once
  seen |= 1u << type;
  if (type == kPredictor || type == kColour) {
    const int block_bits = static_cast<int>(bits.read(3)) + 2;
    const std::uint32_t width = blocks(coded_width, block_bits);
    const std::uint32_t rows = blocks(height, block_bits);
    read_subimage(bits, width, rows, nullptr);
    layout.subimage_pixels += std::uint64_t{width} * rows;
  } else if (type == kColourIndexing) {
    const std::uint32_t colours = bits.read(8) + 1;
    const int packing_bits = colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3;
    read_subimage(bits, colours, 1, nullptr);
    // The decoder widens the table to every index a packed pixel can hold.
    layout.subimage_pixels += colours + (1u << (8 >> packing_bits));
    coded_width = blocks(coded_width, packing_bits);
  }
}

// Decodes the entropy image and counts the groups it names as the decoder will allocate
// them.
void count_groups(StreamBits& bits, std::uint32_t coded_width, std::uint32_t height, LosslessCodeLayout& layout) {
  const int block_bits = static_cast<int>(bits.read(3)) + 2;
  const std::uint32_t width = blocks(coded_width, block_bits);
  const std::uint32_t rows = blocks(height, block_bits);
  std::vector<std::uint32_t> entropy_image(std::size_t{width} * rows);
  read_subimage(bits, width, rows, entropy_image.data());
  std::bitset<kGroupIndices> named;
  std::uint32_t distinct = 0;
  std::uint32_t highest = 0;
  for (const std::uint32_t pixel : entropy_image) {
    const std::uint32_t group = (pixel >> 8) & (kGroupIndices - 1);
    if (!named[group]) {
      named.set(group);
      ++distinct;
    }
    highest = std::max(highest, group);
  }
  layout.named_groups = highest + 1;
  layout.groups_renumbered =
      layout.named_groups > kMostGroupsKept || layout.named_groups > std::uint64_t{coded_width} * height;
  layout.prefix_code_groups = layout.groups_renumbered ? distinct : layout.named_groups;
  layout.subimage_pixels += entropy_image.size();
}

// An image stream of `width` x `height` up to its prefix codes: its transforms, its colour
// cache and, when it has several groups of codes, its entropy image.
LosslessCodeLayout read_image_stream(StreamBits& bits, std::uint32_t width, std::uint32_t height) {
  if (std::uint64_t{width} * height > kMaxImagePixels) throw Unreadable{};
  LosslessCodeLayout layout;
  std::uint32_t coded_width = width;
  unsigned seen = 0;
  while (bits.read(1) == 1) read_transform(bits, coded_width, height, seen, layout);
  layout.colour_cache_bits = read_colour_cache_bits(bits);
  if (bits.read(1) == 1) count_groups(bits, coded_width, height, layout);
  return layout;
}

template <typename Read>
std::optional<LosslessCodeLayout> unless_unreadable(Read read) {
  try {
    return read();
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

// The decoder's tables for one group, in entries of 4 bytes, by the colour cache's bits:
// the most that its codes can need with 8-bit first-level tables, 630 entries for each of
// red, blue and alpha, 410 for the distances, and for green by the size of its alphabet.
constexpr std::array<std::uint64_t, kMostCacheBits + 1> kGreenTableEntries = {654, 656, 658, 662,  670,  686,
                                                                              718, 782, 912, 1168, 1680, 2704};
constexpr std::uint64_t kOtherTableEntries = 3 * 630 + 410;
constexpr std::uint64_t kTableEntryBytes = 4;
// The decoder's structure of a group: its five tables' addresses, flags, and a table of
// 64 packed literals of 8 bytes.
constexpr std::uint64_t kGroupStructureBytes = 568;

std::uint64_t group_bytes(int cache_bits) {
  return (kOtherTableEntries + kGreenTableEntries[static_cast<std::size_t>(cache_bits)]) * kTableEntryBytes +
         kGroupStructureBytes;
}

}  // namespace

std::optional<LosslessCodeLayout> read_lossless_image_layout(std::string_view stream) {
  return unless_unreadable([&] {
    if (stream.size() < kHeaderBytes) throw Unreadable{};
    StreamBits bits(stream);
    if (bits.read(8) != 0x2f) throw Unreadable{};  // the signature
    const std::uint32_t width = bits.read(14) + 1;
    const std::uint32_t height = bits.read(14) + 1;
    bits.read(1);                               // whether alpha is used
    if (bits.read(3) != 0) throw Unreadable{};  // the version
    return read_image_stream(bits, width, height);
  });
}

std::optional<LosslessCodeLayout> read_lossless_alpha_layout(std::string_view stream, std::uint32_t width,
                                                             std::uint32_t height) {
  return unless_unreadable([&] {
    StreamBits bits(stream);
    return read_image_stream(bits, width, height);
  });
}

std::uint64_t lossless_code_bytes(const LosslessCodeLayout& layout) {
  const int cache_bits = layout.colour_cache_bits;
  // Every group's tables are allocated at once. (Were every code of every group to need
  // the largest tables its alphabet allows, the decoder would allocate a second block as
  // large for the last one, and write only that table of it.)
  std::uint64_t bytes = layout.prefix_code_groups * group_bytes(cache_bits);
  bytes += layout.subimage_pixels * 4;
  if (cache_bits > 0) bytes += (std::uint64_t{1} << cache_bits) * 4;
  if (layout.groups_renumbered) bytes += std::uint64_t{layout.named_groups} * 4;
  // While a subimage is read: its one group of codes, and the code lengths of the largest
  // alphabet.
  bytes += group_bytes(kMostCacheBits) + kMostSymbols * 4;
  return bytes;
}

}  // namespace ostrelo::ocr
