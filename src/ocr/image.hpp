// Frame grabs: decoding an image file with its size checked first, and resizing.
//
// The decoder accepts PNG, JPEG, BMP, binary PGM and PPM, Radiance HDR, and WebP (with
// libwebp: ocr/webp_image.hpp). It reads the size an image declares from the same header
// reader that then decodes it, so a file cannot declare one size to the check and decode
// to another. TIFF, GIF and the other formats it cannot read are no image.
//
// Before anything is decoded, the file's header and the layout of its data tell what the
// decoder will take (decode_cost): the memory it holds at once, and whether its work
// stays that of a frame of its size. The decoder then gets no more memory than that.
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

// Most memory that decoding one image may take: its buffers and the decoded frame, at
// the moment they add up to the most. 40 megapixels of 8-bit grey take about 160 MB, of
// 8-bit colour PNG about 240 MB.
inline constexpr std::uint64_t kMaxDecodeBytes = 160ull * 1024 * 1024;

// Most scans of a JPEG file: progressive encoders write about 10, and each scan is
// another pass of the decoder over the whole image.
inline constexpr std::size_t kMostJpegScans = 64;

// What decoding an image file takes, known before decoding.
struct DecodeCost {
  ImageSize size;
  // The most memory the decoder holds at once for it, the decoded frame included.
  std::uint64_t peak_bytes = 0;
};

// The size that an image file of an accepted format declares in its header; nothing for
// other bytes and for a header that is cut short or malformed. Nothing is decoded.
std::optional<ImageSize> declared_image_size(std::string_view bytes);

// What decoding the file takes, from its header (size, channels, bits per sample,
// interlacing, format) and the layout of its data, read as the decoder will read them;
// nothing for bytes that are no image of an accepted format, or a header the decoder
// would refuse, and for files it would decode with data missing: cut short, a JPEG scan
// with fewer bytes than its blocks need or a component that no scan writes. Nothing too
// for files whose decoding would do far more work than a frame of their size: a JPEG of
// more than kMostJpegScans scans, a PNG whose compressed data holds more blocks than an
// encoder makes for its rows (the decoder builds its tables anew for each). Each format
// has a function of its own.
std::optional<DecodeCost> decode_cost(std::string_view bytes);

// Whether an image of that size may be decoded: neither side 0, at most kMaxImagePixels.
bool decodable_size(const ImageSize& size);

// Whether an image of that cost may be decoded: of a decodable size, and taking at most
// kMaxDecodeBytes.
bool decodable(const DecodeCost& cost);

// The image in `bytes` as 8-bit red, green and blue (grey and alpha are dropped, 16-bit
// samples are cut to 8; a WebP's alpha is composed on black, an animation gives its first
// frame); nullptr for bytes whose cost is unknown or not decodable, or whose data is
// damaged.
std::unique_ptr<Image> decode_image(std::string_view bytes);

// The same with the cost already known (it must be decode_cost(bytes)): the decoder's
// memory is held to cost.peak_bytes, and a decode that would take more gives nullptr.
std::unique_ptr<Image> decode_image(std::string_view bytes, const DecodeCost& cost);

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
