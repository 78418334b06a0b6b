#include "ocr/image.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "ocr/webp_image.hpp"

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
#define STBI_MALLOC(size) ostrelo::ocr::decoder_malloc(size)
#define STBI_REALLOC(pointer, size) ostrelo::ocr::decoder_realloc(pointer, size)
#define STBI_FREE(pointer) ostrelo::ocr::decoder_free(pointer)

namespace ostrelo::ocr {
namespace {

// The decoder's memory on this thread while a decode runs: what it holds, and the most it
// may hold. Outside a decode its allocations are not counted.
struct DecoderMemory {
  std::uint64_t allowed = 0;
  std::uint64_t held = 0;
  std::unordered_map<void*, std::size_t> sizes;
};

thread_local DecoderMemory* decoder_memory = nullptr;

// Counts `bytes` more, or says no when they would pass what is allowed.
bool count_more(std::size_t bytes) {
  DecoderMemory* memory = decoder_memory;
  if (memory == nullptr) return true;
  if (bytes > memory->allowed - std::min(memory->allowed, memory->held)) return false;
  memory->held += bytes;
  return true;
}

void count_less(void* pointer) {
  DecoderMemory* memory = decoder_memory;
  if (memory == nullptr || pointer == nullptr) return;
  if (const auto found = memory->sizes.find(pointer); found != memory->sizes.end()) {
    memory->held -= found->second;
    memory->sizes.erase(found);
  }
}

void remember(void* pointer, std::size_t bytes) {
  if (decoder_memory != nullptr && pointer != nullptr) decoder_memory->sizes[pointer] = bytes;
}

}  // namespace

void* decoder_malloc(std::size_t bytes) {
  if (!count_more(bytes)) return nullptr;
  void* pointer = std::malloc(bytes);
  if (pointer == nullptr) {
    if (decoder_memory != nullptr) decoder_memory->held -= bytes;
    return nullptr;
  }
  remember(pointer, bytes);
  return pointer;
}

// While a buffer moves, both the old and the new one are held: both count.
void* decoder_realloc(void* pointer, std::size_t bytes) {
  DecoderMemory* memory = decoder_memory;
  if (pointer == nullptr) return decoder_malloc(bytes);
  if (memory == nullptr) return std::realloc(pointer, bytes);
  const auto found = memory->sizes.find(pointer);
  const std::size_t before = found != memory->sizes.end() ? found->second : 0;
  if (!count_more(bytes)) return nullptr;
  void* moved = std::realloc(pointer, bytes);
  if (moved == nullptr) {
    memory->held -= bytes;
    return nullptr;
  }
  if (found != memory->sizes.end()) memory->sizes.erase(found);
  memory->held -= before;
  memory->sizes[moved] = bytes;
  return moved;
}

void decoder_free(void* pointer) {
  count_less(pointer);
  std::free(pointer);
}

}  // namespace ostrelo::ocr

#include <stb/stb_image.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
// The resizer's asserts are checks of its own arithmetic, and one of them (the sum of a
// pixel's weights within 10 % of 1) fails from rounding for some ratios, right before the
// weights are scaled to sum to 1 anyway. Its arguments are checked in resize_region.
#define STBIR_ASSERT(condition) ((void)0)
#include <stb/stb_image_resize.h>

namespace ostrelo::ocr {
namespace {

// Pixels of 3 bytes in rows `stride` bytes apart.
struct Pixels {
  const std::uint8_t* start;
  int width;
  int height;
  std::size_t stride;
};

// `source` with each block of `step_x` x `step_y` pixels averaged into one (the blocks at
// the right and bottom edges may be smaller).
std::vector<std::uint8_t> block_averages(const Pixels& source, int step_x, int step_y, int& out_width,
                                         int& out_height) {
  const int width = (source.width + step_x - 1) / step_x;
  const int height = (source.height + step_y - 1) / step_y;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(width) * 3);
  for (int block_y = 0; block_y < height; ++block_y) {
    std::fill(sums.begin(), sums.end(), 0);
    const int first_row = block_y * step_y;
    const int rows = std::min(step_y, source.height - first_row);
    for (int y = first_row; y < first_row + rows; ++y) {
      const std::uint8_t* row = source.start + static_cast<std::size_t>(y) * source.stride;
      for (int x = 0; x < source.width; ++x) {
        std::uint64_t* sum = &sums[static_cast<std::size_t>(x / step_x) * 3];
        sum[0] += row[3 * x];
        sum[1] += row[3 * x + 1];
        sum[2] += row[3 * x + 2];
      }
    }
    for (int block_x = 0; block_x < width; ++block_x) {
      const int columns = std::min(step_x, source.width - block_x * step_x);
      const std::uint64_t count = static_cast<std::uint64_t>(columns) * rows;
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint64_t sum = sums[static_cast<std::size_t>(block_x) * 3 + channel];
        out[(static_cast<std::size_t>(block_y) * width + block_x) * 3 + channel] =
            static_cast<std::uint8_t>((sum + count / 2) / count);
      }
    }
  }
  out_width = width;
  out_height = height;
  return out;
}

}  // namespace

std::optional<ImageSize> declared_image_size(std::string_view bytes) {
  if (is_webp(bytes)) return declared_webp_size(bytes);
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
  const std::optional<DecodeCost> cost = decode_cost(bytes);
  if (!cost || !decodable(*cost)) return nullptr;
  return decode_image(bytes, *cost);
}

std::unique_ptr<Image> decode_image(std::string_view bytes, const DecodeCost& cost) {
  if (!decodable(cost)) return nullptr;
  // libwebp allocates with its own allocator; its peak is what webp_decode_cost told.
  if (is_webp(bytes)) return decode_webp(bytes);
  DecoderMemory memory{.allowed = cost.peak_bytes, .held = 0, .sizes = {}};
  decoder_memory = &memory;
  int width = 0;
  int height = 0;
  int channels = 0;
  Image::Pixels pixels(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                             static_cast<int>(bytes.size()), &width, &height, &channels, 3));
  decoder_memory = nullptr;
  // The size was read by the decoder's own header reader; an image of another size would
  // not have been checked.
  if (!pixels || static_cast<std::uint64_t>(width) != cost.size.width ||
      static_cast<std::uint64_t>(height) != cost.size.height) {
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
  Pixels source{image.pixels() + static_cast<std::size_t>(top) * image.stride() + static_cast<std::size_t>(left) * 3,
                width, height, image.stride()};
  // stb's resizer takes memory and time in proportion to the source's side times the
  // shrinking factor: a side of millions of pixels shrunk to hundreds would take several
  // hundred megabytes and seconds. Averages over whole blocks first bring the source to
  // within twice the target, where the filter then works as usual.
  const int step_x = std::max(1, width / (2 * out_width));
  const int step_y = std::max(1, height / (2 * out_height));
  std::vector<std::uint8_t> averaged;
  if (step_x > 1 || step_y > 1) {
    int averaged_width = 0;
    int averaged_height = 0;
    averaged = block_averages(source, step_x, step_y, averaged_width, averaged_height);
    source = {averaged.data(), averaged_width, averaged_height, static_cast<std::size_t>(averaged_width) * 3};
  }
  const stbir_filter weights = filter == ResizeFilter::cubic ? STBIR_FILTER_DEFAULT : STBIR_FILTER_TRIANGLE;
  if (stbir_resize_uint8_generic(source.start, source.width, source.height, static_cast<int>(source.stride), out,
                                 out_width, out_height, out_width * 3, 3, STBIR_ALPHA_CHANNEL_NONE, 0,
                                 STBIR_EDGE_CLAMP, weights, STBIR_COLORSPACE_LINEAR, nullptr) == 0) {
    throw std::runtime_error("the image could not be resized");
  }
}

}  // namespace ostrelo::ocr
