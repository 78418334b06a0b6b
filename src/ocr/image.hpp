// Frame grabs: decoding an image file with its size checked first, and resizing.
//
// The decoder accepts PNG, JPEG, BMP, binary PGM and PPM, Radiance HDR, and WebP (with
// libwebp: ocr/webp_image.hpp). It reads the size an image declares from the same header
// reader that then decodes it, so a file cannot declare one size to the check and decode
// to another. TIFF, GIF and the other formats it cannot read are no image.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace ostrelo::ocr {

// A decoded image: rows of 3 bytes per pixel in red, green, blue order, packed one after
// another.
class Image {
 public:
  struct FreePixels {
    void operator()(std::uint8_t* pixels) const noexcept { std::free(pixels); }
  };
  // A buffer from std::malloc of cols * rows * 3 bytes.
  using Pixels = std::unique_ptr<std::uint8_t[], FreePixels>;

  Image(int cols, int rows, Pixels pixels) : cols_(cols), rows_(rows), pixels_(std::move(pixels)) {}

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  const std::uint8_t* pixels() const { return pixels_.get(); }
  std::size_t stride() const { return static_cast<std::size_t>(cols_) * 3; }

 private:
  int cols_;
  int rows_;
  Pixels pixels_;
};

struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Largest frame grab decoded: 40 megapixels (120 MB of decoded pixels).
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

// The size that an image file of an accepted format declares in its header; nothing for
// other bytes and for a header that is cut short or malformed. Nothing is decoded.
std::optional<ImageSize> declared_image_size(std::string_view bytes);

// Whether an image of that size may be decoded: neither side 0, at most kMaxImagePixels.
bool decodable_size(const ImageSize& size);

// The image in `bytes` as 8-bit red, green and blue (grey and alpha are dropped, 16-bit
// samples are cut to 8; a WebP's alpha is composed on black, an animation gives its first
// frame); nullptr for bytes that are no image of an accepted format, whose
// declared size is not decodable, or whose data is damaged.
std::unique_ptr<Image> decode_image(std::string_view bytes);

// How a resize weighs the source pixels: `cubic` keeps edges sharp (stb's Mitchell filter
// when shrinking, Catmull-Rom when enlarging); `linear` (the triangle filter: bilinear
// when enlarging, an average over the pixels covered when shrinking) takes half the work.
enum class ResizeFilter { cubic, linear };

// The part of `image` from column `left` and row `top`, `width` x `height` pixels (within
// the image), resized to `out_width` x `out_height` into `out` (3 bytes per pixel, rows
// packed). Throws std::runtime_error when the resizer cannot run.
void resize_region(const Image& image, int left, int top, int width, int height,
                   std::uint8_t* out, int out_width, int out_height, ResizeFilter filter);

}  // namespace ostrelo::ocr
