#include "ocr/image.hpp"

#include <climits>
#include <cstdlib>
#include <stdexcept>

// stb's decoders and resizer, compiled into this file only (their functions are static).
// Formats that were never accepted for frame grabs are left out of the decoder: they add
// code that reads outside input and nothing a browser sends. TGA also has no signature,
// so arbitrary bytes could be taken for one.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_GIF
#define STBI_NO_PSD
#define STBI_NO_PIC
#define STBI_NO_TGA
#define STBI_MALLOC(size) std::malloc(size)
#define STBI_REALLOC(pointer, size) std::realloc(pointer, size)
#define STBI_FREE(pointer) std::free(pointer)
#include <stb/stb_image.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
// The resizer's asserts are checks of its own arithmetic, and one of them (the sum of a
// pixel's weights within 10 % of 1) fails from rounding for some ratios, right before the
// weights are scaled to sum to 1 anyway. Its arguments are checked in resize_region.
#define STBIR_ASSERT(condition) ((void)0)
#include <stb/stb_image_resize.h>

namespace ostrelo::ocr {

std::optional<ImageSize> declared_image_size(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int width = 0;
  int height = 0;
  int channels = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                            &width, &height, &channels) == 0 ||
      width < 0 || height < 0) {
    return std::nullopt;
  }
  return ImageSize{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)};
}

bool decodable_size(const ImageSize& size) {
  return size.width > 0 && size.height > 0 && size.width <= kMaxImagePixels &&
         size.height <= kMaxImagePixels && size.width * size.height <= kMaxImagePixels;
}

std::unique_ptr<Image> decode_image(std::string_view bytes) {
  const std::optional<ImageSize> declared = declared_image_size(bytes);
  if (!declared || !decodable_size(*declared)) return nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;
  Image::Pixels pixels(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                             static_cast<int>(bytes.size()), &width, &height, &channels, 3));
  // The header reader is the decoder's own, so the sizes agree; an image of another size
  // would not have been checked.
  if (!pixels || static_cast<std::uint64_t>(width) != declared->width ||
      static_cast<std::uint64_t>(height) != declared->height) {
    return nullptr;
  }
  return std::make_unique<Image>(width, height, std::move(pixels));
}

void resize_region(const Image& image, int left, int top, int width, int height,
                   std::uint8_t* out, int out_width, int out_height, ResizeFilter filter) {
  if (left < 0 || top < 0 || width < 1 || height < 1 || left + width > image.cols() ||
      top + height > image.rows() || out_width < 1 || out_height < 1) {
    throw std::invalid_argument("the region to resize is not within the image");
  }
  const std::uint8_t* start = image.pixels() + static_cast<std::size_t>(top) * image.stride() +
                              static_cast<std::size_t>(left) * 3;
  const stbir_filter weights = filter == ResizeFilter::cubic ? STBIR_FILTER_DEFAULT : STBIR_FILTER_TRIANGLE;
  if (stbir_resize_uint8_generic(start, width, height, static_cast<int>(image.stride()), out, out_width,
                                 out_height, out_width * 3, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                 weights, STBIR_COLORSPACE_LINEAR, nullptr) == 0) {
    throw std::runtime_error("the image could not be resized");
  }
}

}  // namespace ostrelo::ocr
