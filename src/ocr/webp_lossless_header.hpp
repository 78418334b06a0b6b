// The start of a lossless WebP stream, read as libwebp (1.2.4) reads it up to the prefix
// codes of its main image: the header, each transform with its subimage, the colour cache
// and the entropy image. What the decoder allocates for those codes is told by nothing
// else: it builds the tables of every group of prefix codes at once, before the first
// pixel, and a stream of a few hundred KB can name 65536 groups.
//
// The reader is bounded by the picture: it refuses one of more than kMaxImagePixels before
// it decodes anything, passes over the transforms' subimages without storing them, and
// holds only the entropy image (a pixel of 4 bytes for each block of 4 x 4 picture pixels
// or more) while it counts the groups. Its work is proportional to the subimages' pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrelo::ocr {

// What a lossless stream makes the decoder allocate besides the picture's own pixels.
struct LosslessCodeLayout {
  // The groups of prefix codes whose tables the decoder allocates for the main image: every
  // index up to the highest that the entropy image names, or only the distinct ones when
  // it names more than 1000 or more than the main image has pixels (the decoder then
  // numbers them anew).
  std::uint32_t prefix_code_groups = 1;
  // The highest group index named, plus one, and whether the decoder numbers them anew
  // (it then holds a map of that many entries while it reads the codes).
  std::uint32_t named_groups = 1;
  bool groups_renumbered = false;
  // The main image's colour cache (0 without one): its green codes have 1 << bits more
  // symbols, and each group's tables are larger for it.
  int colour_cache_bits = 0;
  // Pixels of what the decoder keeps while the image decodes besides the picture, 4 bytes
  // each: the predictor's and the colour transform's subimages, the colour table and the
  // entropy image.
  std::uint64_t subimage_pixels = 0;
};

// The layout of a lossless image: `stream` holds its header (signature, size, alpha,
// version), then its image stream, and runs to the end of what the decoder is given.
// Nothing for a stream the decoder would refuse before its prefix codes, one cut short
// before them, and one of more than kMaxImagePixels.
std::optional<LosslessCodeLayout> read_lossless_image_layout(std::string_view stream);

// The layout of a losslessly compressed alpha plane of `width` x `height` pixels: `stream`
// is its image stream (an alpha chunk's data after its first byte), which has no header.
std::optional<LosslessCodeLayout> read_lossless_alpha_layout(std::string_view stream, std::uint32_t width,
                                                             std::uint32_t height);

// The most memory, in bytes, that the decoder holds for a stream of that layout besides
// the picture's pixel buffer: the subimages, every group's tables and structure, the
// colour cache, the map of renumbered groups, and the tables of one subimage's codes.
std::uint64_t lossless_code_bytes(const LosslessCodeLayout& layout);

}  // namespace ostrelo::ocr
