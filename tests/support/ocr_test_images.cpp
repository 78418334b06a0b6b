#include "ocr_test_images.hpp"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "core/json_text.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace ostrelo::testing_support {
namespace {

void append_big_endian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void append_chunk(std::string& png, std::string_view type, std::string_view data) {
  append_big_endian(png, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type) + std::string(data);
  png += typed;
  append_big_endian(png, static_cast<std::uint32_t>(crc32(
                             0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A PNG of the given size and sample layout (bit depth, colour type) whose image data are
// `rows`: each row its filter byte, then its samples.
std::string png_file(std::uint32_t width, std::uint32_t height, char bit_depth, char colour_type,
                     const std::string& rows, int level) {
  std::string header;
  append_big_endian(header, width);
  append_big_endian(header, height);
  header += bit_depth;
  header += colour_type;
  header += std::string("\0\0\0", 3);  // deflate, adaptive filtering, no interlacing
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), level) != Z_OK) {
    throw std::runtime_error("cannot compress the PNG rows");
  }
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", "");
  return png;
}

void append_to(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A PNG of 16-bit samples: stb's writer has none.
std::string png16(int width, int height, int channels, std::string_view pixels) {
  static constexpr char kColourType[] = {0, 0, 4, 2, 6};
  std::string rows;
  for (int y = 0; y < height; ++y) {
    rows += '\0';
    for (int i = 0; i < width * channels; ++i) {
      const char sample = pixels[static_cast<std::size_t>(y) * width * channels + i];
      rows += sample;
      rows += sample;
    }
  }
  return png_file(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 16, kColourType[channels],
                  rows, Z_BEST_SPEED);
}

}  // namespace

std::string encode_image(std::string_view format, int width, int height, int channels,
                         std::string_view pixels, bool sixteen_bits) {
  if (pixels.size() != static_cast<std::size_t>(width) * height * channels) {
    throw std::invalid_argument("the pixels do not fill the image");
  }
  std::string out;
  const void* data = pixels.data();
  int written = 1;
  if (format == "png" && sixteen_bits) {
    out = png16(width, height, channels, pixels);
  } else if (format == "png") {
    written = stbi_write_png_to_func(append_to, &out, width, height, channels, data, width * channels);
  } else if (format == "bmp") {
    written = stbi_write_bmp_to_func(append_to, &out, width, height, channels, data);
  } else if (format == "jpg") {
    written = stbi_write_jpg_to_func(append_to, &out, width, height, channels, data, 90);
  } else if (format == "hdr") {
    std::vector<float> linear(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) linear[i] = static_cast<unsigned char>(pixels[i]) / 255.0f;
    written = stbi_write_hdr_to_func(append_to, &out, width, height, channels, linear.data());
  } else if ((format == "pgm" && channels == 1) || (format == "ppm" && channels == 3)) {
    out = std::string(format == "pgm" ? "P5" : "P6") + "\n# test image\n" + std::to_string(width) + " " +
          std::to_string(height) + "\n255\n" + std::string(pixels);
  } else {
    throw std::invalid_argument("no such test image format: " + std::string(format));
  }
  if (written == 0) throw std::runtime_error("the test image could not be written");
  return out;
}

std::string patterned_pixels(int width, int height, int channels) {
  std::string pixels(static_cast<std::size_t>(width) * height * channels, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i * 37 + i / 7) & 0xFF);
  return pixels;
}

std::shared_ptr<const ocr::Image> blank_image(int cols, int rows) {
  const std::size_t bytes = static_cast<std::size_t>(cols) * rows * 3;
  ocr::Image::Pixels pixels(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
  if (!pixels) throw std::bad_alloc();
  return std::make_shared<const ocr::Image>(cols, rows, std::move(pixels));
}

std::string base64_encode(std::string_view bytes, std::size_t line_length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  if (line_length == 0) return text;
  std::string lines;
  for (std::size_t i = 0; i < text.size(); i += line_length) {
    lines += text.substr(i, line_length);
    lines += "\r\n";
  }
  return lines;
}

std::string black_png(std::uint32_t width, std::uint32_t height) {
  // 8-bit grey; every row: filter type 0, then one zero byte per pixel.
  const std::string rows(static_cast<std::size_t>(width + 1) * height, '\0');
  return png_file(width, height, 8, 0, rows, Z_BEST_COMPRESSION);
}

std::string ocr_fixture(std::string_view name) {
  return read_text(std::filesystem::path(OSTRELO_OCR_FIXTURES) / std::string(name));
}

std::string ocr_request_body(std::string_view image, std::size_t line_length) {
  return json_text::dump_compact(Json{{"image_base64", base64_encode(image, line_length)}});
}

}  // namespace ostrelo::testing_support
