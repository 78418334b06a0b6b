/*
 * Builds lossless WebP files in memory from two layers: a bit writer for the image stream and a
 * chunk layer that wraps bytes in RIFF framing. The bit writer's methods append at one shared
 * position, so the order of the calls is the layout of the stream. stream_naming_groups makes
 * those calls in the order a decoder reads the fields. The chunk layer also splits a finished
 * file, so that one chunk can be read out or swapped and the sizes recomputed.
 */
#include "webp_lossless_writer.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace ostrelo::testing_support {
namespace {

void append_little_endian(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t little_endian_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i > 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i - 1]);
  return value;
}

// The size field leaves out the zero byte that pads an odd payload: 5 bytes of payload give 4 + 4
// + 5 + 1 = 14 bytes, with 5 as the size.
std::string chunk(std::string_view type, std::string_view payload) {
  std::string out(type);
  append_little_endian(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  if (payload.size() % 2 != 0) out += '\0';
  return out;
}

std::string riff(std::string_view chunks) {
  std::string file = "RIFF";
  append_little_endian(file, static_cast<std::uint32_t>(4 + chunks.size()));
  return file + "WEBP" + std::string(chunks);
}

struct Chunk {
  std::string_view type;
  std::string_view data;
};

// The views point into `file`, which must outlive them. A chunk that declares more than is left
// gets only the bytes present, since substr clamps.
std::vector<Chunk> top_level_chunks(std::string_view file) {
  if (file.size() < 12 || !file.starts_with("RIFF")) throw std::invalid_argument("not a WebP file");
  std::vector<Chunk> chunks;
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::uint32_t size = little_endian_at(file, at + 4);
    chunks.push_back({file.substr(at, 4), file.substr(at + 8, size)});
    at += 8 + size + size % 2;
  }
  return chunks;
}

// A prefix code is read from its highest bit, while put writes the lowest first, so codes are
// turned round beforehand: 110 of length 3 becomes 011.
std::uint32_t reversed(std::uint32_t code, int length) {
  std::uint32_t out = 0;
  for (int bit = 0; bit < length; ++bit) out |= ((code >> bit) & 1) << (length - 1 - bit);
  return out;
}

// Rounds up, so that a partial block at the edge counts: a side of 17 with 4 bits gives (17 + 15)
// >> 4 = 2.
std::uint32_t blocks(std::uint32_t side, int bits) { return (side + (1u << bits) - 1) >> bits; }

}  // namespace

void LosslessBits::put(std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i, ++used_) {
    // A new zero byte starts at each multiple of 8 bits, so back() is the byte being filled and
    // the unwritten bits of the last one stay 0.
    if (used_ % 8 == 0) bytes_ += '\0';
    if ((value >> i) & 1) bytes_.back() = static_cast<char>(bytes_.back() | (1 << (used_ % 8)));
  }
}

void LosslessBits::header(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || height < 1 || width > 16384 || height > 16384) {
    throw std::invalid_argument("a lossless WebP has sides of 1 to 16384 pixels");
  }
  put(0x2f, 8);
  put(width - 1, 14);
  put(height - 1, 14);
  put(0, 1);
  put(0, 3);
}

void LosslessBits::one_symbol_code(std::uint32_t symbol) {
  put(1, 1);  // simple
  put(0, 1);  // of one symbol
  // Only symbols 0 and 1 fit the 1-bit form; others take 8 bits, so a symbol may be at most 255.
  const bool eight_bits = symbol > 1;
  put(eight_bits ? 1 : 0, 1);
  put(symbol, eight_bits ? 8 : 1);
}

std::vector<Codeword> LosslessBits::code_of_lengths(const std::vector<int>& lengths) {
  // The code-length code: the literal lengths 0 to 15 with 4-bit codes each (the repeat
  // codes unused), so that length L is written as the 4 bits of L.
  static constexpr std::array<int, 19> kOrder = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  put(0, 1);   // not simple
  put(15, 4);  // all 19 code-length code lengths given
  // Sixteen codes of 4 bits fill the code space, so the canonical code for length L is L itself,
  // written below from its highest bit.
  for (const int symbol : kOrder) put(symbol < 16 ? 4 : 0, 3);
  put(0, 1);  // every length given
  for (const int length : lengths) put(reversed(static_cast<std::uint32_t>(length), 4), 4);

  std::array<int, 16> counts{};
  for (const int length : lengths) ++counts[static_cast<std::size_t>(length)];
  // Unused symbols must not push up the first code of length 1.
  counts[0] = 0;
  const int used = static_cast<int>(lengths.size()) - static_cast<int>(std::count(lengths.begin(), lengths.end(), 0));
  std::array<std::uint32_t, 16> next{};
  for (std::uint32_t length = 1, code = 0; length < 16; ++length) {
    // Canonical numbering: lengths {1, 2, 2} give next[1] = 0 and next[2] = (0 + 1) << 1 = 2,
    // hence the codes 0, 10 and 11.
    code = (code + static_cast<std::uint32_t>(counts[length - 1])) << 1;
    next[length] = code;
  }
  std::vector<Codeword> code(lengths.size());
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const int length = lengths[symbol];
    if (length == 0) continue;
    // A code of one symbol takes no bits.
    if (used == 1) continue;
    code[symbol] = {reversed(next[static_cast<std::size_t>(length)]++, length), length};
  }
  return code;
}

void LosslessBits::colour_cache(int bits) {
  put(bits > 0 ? 1 : 0, 1);
  if (bits > 0) put(static_cast<std::uint32_t>(bits), 4);
}

void LosslessBits::put_symbol(const std::vector<Codeword>& code, int symbol) {
  const Codeword& word = code.at(static_cast<std::size_t>(symbol));
  put(word.bits, word.length);
}

std::string webp_of_chunk(std::string_view type, std::string_view payload) { return riff(chunk(type, payload)); }

std::string with_chunk_data(std::string_view file, std::string_view type, std::string_view data) {
  std::string chunks;
  bool replaced = false;
  for (const Chunk& found : top_level_chunks(file)) {
    const bool here = !replaced && found.type == type;
    chunks += chunk(found.type, here ? data : found.data);
    replaced = replaced || here;
  }
  if (!replaced) throw std::invalid_argument("the file has no such chunk: " + std::string(type));
  return riff(chunks);
}

std::string chunk_data(std::string_view file, std::string_view type) {
  for (const Chunk& found : top_level_chunks(file)) {
    if (found.type == type) return std::string(found.data);
  }
  return {};
}

std::string stream_naming_groups(std::uint32_t width, std::uint32_t height, int block_bits,
                                 const std::vector<std::uint16_t>& groups, int cache_bits) {
  if (groups.size() != std::size_t{blocks(width, block_bits)} * blocks(height, block_bits)) {
    throw std::invalid_argument("one group a block");
  }
  LosslessBits bits;
  bits.header(width, height);
  bits.put(0, 1);  // no transform
  bits.colour_cache(cache_bits);
  bits.put(1, 1);  // groups named by an entropy image
  // The field holds block_bits less 2 in 3 bits, so block_bits runs from 2 to 9.
  bits.put(static_cast<std::uint32_t>(block_bits - 2), 3);
  // The entropy image: a group index in green (low byte) and red (high byte) of each
  // pixel, both with 8-bit codes.
  bits.colour_cache(0);
  // The green alphabet has 24 copy-length symbols after its 256 literals. They stay unused, as 256
  // codes of 8 bits already make a complete code.
  std::vector<int> green(256 + 24, 0);
  std::fill_n(green.begin(), 256, 8);
  const std::vector<Codeword> green_code = bits.code_of_lengths(green);
  const std::vector<Codeword> red_code = bits.code_of_lengths(std::vector<int>(256, 8));
  for (int i = 0; i < 3; ++i) bits.one_symbol_code(0);  // blue, alpha, distance
  for (const std::uint16_t group : groups) {
    bits.put_symbol(green_code, group & 0xFF);
    bits.put_symbol(red_code, group >> 8);
  }
  // Every group's five codes: green, red, blue 0, alpha 255, distance 0.
  const std::uint32_t named = *std::max_element(groups.begin(), groups.end()) + 1u;
  // Codes are written for every index up to the highest, named or not: groups {0, 5} need six
  // sets. No pixel data follows, since each code has a single symbol.
  for (std::uint32_t group = 0; group < named; ++group) {
    for (const std::uint32_t symbol : {0u, 0u, 0u, 255u, 0u}) bits.one_symbol_code(symbol);
  }
  return bits.bytes();
}

std::string webp_naming_groups(std::uint32_t width, std::uint32_t height, int block_bits,
                               const std::vector<std::uint16_t>& groups, int cache_bits) {
  return webp_of_chunk("VP8L", stream_naming_groups(width, height, block_bits, groups, cache_bits));
}

std::vector<std::uint16_t> groups_counting_up(std::size_t blocks) {
  std::vector<std::uint16_t> groups(blocks);
  // Indices wrap after 65535, so block 65536 names group 0 again.
  for (std::size_t i = 0; i < blocks; ++i) groups[i] = static_cast<std::uint16_t>(i);
  return groups;
}

std::vector<std::uint16_t> groups_zero_but(std::size_t blocks, std::size_t at, std::uint16_t named) {
  std::vector<std::uint16_t> groups(blocks, 0);
  groups.at(at) = named;
  return groups;
}

}  // namespace ostrelo::testing_support
