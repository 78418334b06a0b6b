// The pixel size that an encoded image declares in its header, read before any decoder
// sees the image: a small file can declare a huge picture, and the decoder would reserve
// memory for all of it first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrelo::ocr {

struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Largest frame grab decoded: 40 megapixels (120 MB of decoded pixels).
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

// The declared size for the formats whose header states it plainly, read as the decoder
// reads it: PNG, JPEG, WebP, BMP, the PNM family (PBM, PGM, PPM, PAM, PFM), Sun raster
// and Radiance HDR. Nothing for other bytes (TIFF among them), for a header that is cut
// short or malformed, and for a PAM header that gives a side twice.
std::optional<ImageSize> declared_image_size(std::string_view bytes);

// Whether an image of that size may be decoded: neither side 0, at most kMaxImagePixels.
bool decodable_size(const ImageSize& size);

}  // namespace ostrelo::ocr
