// Lossless WebP streams written bit by bit, for the tests of what a stream makes the
// decoder allocate: valid files that name many groups of prefix codes, and damaged ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::testing_support {

// One symbol's code: its bits in the order the stream holds them, lowest first.
struct Codeword {
  std::uint32_t bits = 0;
  int length = 0;
};

// Bits written from the lowest of each byte up, as a lossless stream is read.
class LosslessBits {
 public:
  void put(std::uint32_t value, int count);
  // A lossless image's header: signature, size, alpha unused, version 0.
  void header(std::uint32_t width, std::uint32_t height);
  // A prefix code of one symbol (which then takes no bits of a pixel).
  void one_symbol_code(std::uint32_t symbol);
  // A prefix code of an alphabet of lengths.size() symbols with these code lengths (0 to
  // 15; the decoder refuses lengths that do not make a complete code), given through a
  // code-length code of 4 bits a length. Returns each symbol's code, for put_symbol.
  std::vector<Codeword> code_of_lengths(const std::vector<int>& lengths);
  // The colour cache's field: none with 0 bits.
  void colour_cache(int bits);
  void put_symbol(const std::vector<Codeword>& code, int symbol);

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::uint64_t used_ = 0;
};

// A WebP file of one chunk.
std::string webp_of_chunk(std::string_view type, std::string_view payload);

// The file with the data of its chunk `type` (the first of that type, at the top level)
// replaced, and the chunk's and the file's sizes made to match.
std::string with_chunk_data(std::string_view file, std::string_view type, std::string_view data);

// The data of the file's first chunk `type` at the top level; empty when there is none.
std::string chunk_data(std::string_view file, std::string_view type);

// A valid lossless image stream (the data of a "VP8L" chunk) of `width` x `height`, every
// pixel opaque black, whose entropy image (blocks of 1 << block_bits pixels, row by row)
// names group `groups[i]` for block i, followed by the codes of every group up to the
// highest named, each of one symbol so that a pixel takes no bits. `cache_bits` gives the
// main image a colour cache, whose groups then have larger tables.
std::string stream_naming_groups(std::uint32_t width, std::uint32_t height, int block_bits,
                                 const std::vector<std::uint16_t>& groups, int cache_bits = 0);

// The same as a WebP file.
std::string webp_naming_groups(std::uint32_t width, std::uint32_t height, int block_bits,
                               const std::vector<std::uint16_t>& groups, int cache_bits = 0);

// Groups named by the blocks of a picture: 0, 1, 2 and so on (65536 blocks name every
// group a stream can name).
std::vector<std::uint16_t> groups_counting_up(std::size_t blocks);

// Groups named by the blocks of a picture: 0 for each, but `named` at block `at`.
std::vector<std::uint16_t> groups_zero_but(std::size_t blocks, std::size_t at, std::uint16_t named);

}  // namespace ostrelo::testing_support
