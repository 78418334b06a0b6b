// WebP frame grabs (what a browser's canvas writes to keep a frame small), decoded with
// libwebp: the size a file declares, the most memory its decoding takes, and its first
// frame in the layout of the other formats (8-bit red, green, blue).
//
// Pixels with alpha are composed on black: a premultiplied decode, which is also what a
// canvas stores for a transparent pixel. An animation gives its first frame on a canvas
// that is black where that frame does not reach (its background colour is ignored, as
// libwebp's own animation decoder ignores it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ocr/image.hpp"

namespace ostrelo::ocr {

// Whether `bytes` begin as a WebP file does: "RIFF", the length, "WEBP".
bool is_webp(std::string_view bytes);

// The size that a WebP file declares (the canvas of an animation), read by libwebp's own
// header reader (WebPGetFeatures, which WebPGetInfo and the decoder call too), which the
// decoder then holds the picture to; nothing for other bytes and for a header that is cut
// short or malformed. Nothing is decoded.
std::optional<ImageSize> declared_webp_size(std::string_view bytes);

// What decode_webp takes for this file: the declared size, and the most memory, in bytes,
// that it holds at once, its result included, from what the header declares (size, alpha,
// lossy or lossless, animation) and what the lossless stream it decodes allocates for its
// prefix codes (the image's, a lossy image's alpha, or an animation's first frame's:
// ocr/webp_lossless_header.hpp). Nothing where declared_webp_size gives nothing, for a
// size that is not decodable, and for a lossless stream that the decoder would refuse or
// that is cut short before its prefix codes.
std::optional<DecodeCost> webp_decode_cost(std::string_view bytes);

// The first frame of the WebP file in `bytes`, composed on black; nullptr for bytes that
// are no WebP, whose declared size is not decodable (checked before any pixel buffer is
// allocated), or whose data is damaged. Throws std::bad_alloc when the memory for a
// decodable size cannot be had.
std::unique_ptr<Image> decode_webp(std::string_view bytes);

}  // namespace ostrelo::ocr
