/*
 * Makes OCR test input in memory: a PNG put together chunk by chunk with zlib, and the JSON
 * request that carries image bytes as Base64. black_png() builds the header and pixel rows and
 * wraps them with append_chunk(), while ocr_request_body() accepts bytes from there, from a
 * fixture or from anywhere else.
 */
#include "ocr_test_images.hpp"

#include <zlib.h>

#include <filesystem>
#include <stdexcept>

#include "core/json_text.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace ostrelo::testing_support {
namespace {

// PNG stores its numbers with the highest byte first: 258 becomes 00 00 01 02.
void append_big_endian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts the data alone, but the checksum covers type and data together, which is why
// the two are joined first.
void append_chunk(std::string& png, std::string_view type, std::string_view data) {
  append_big_endian(png, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type) + std::string(data);
  png += typed;
  append_big_endian(png, static_cast<std::uint32_t>(crc32(
                             0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

}  // namespace

std::string base64_encode(std::string_view bytes, std::size_t line_length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes. A lone "M" (0x4D) gives 0x4D0000,
    // indexes 19 and 16, and so "TQ==". The unsigned cast keeps bytes from 0x80 up from being
    // sign-extended over the rest of the group.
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
  // The last line gets its break too, even when short: 100 characters at length 76 give lines of
  // 76 and 24. Empty input stays empty.
  for (std::size_t i = 0; i < text.size(); i += line_length) {
    lines += text.substr(i, line_length);
    lines += "\r\n";
  }
  return lines;
}

std::string black_png(std::uint32_t width, std::uint32_t height) {
  std::string header;
  append_big_endian(header, width);
  append_big_endian(header, height);
  // The explicit length is needed because a plain literal would end at its first zero byte.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlacing

  // Every row: filter type 0, then one zero byte per pixel.
  const std::string rows(static_cast<std::size_t>(width + 1) * height, '\0');
  // Goes in as the room available and comes back as the bytes used, so the buffer is cut to it
  // afterwards.
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("cannot compress the PNG rows");
  }
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", "");
  return png;
}

std::string ocr_fixture(std::string_view name) {
  return read_text(std::filesystem::path(OSTRELO_OCR_FIXTURES) / std::string(name));
}

std::string ocr_request_body(std::string_view image, std::size_t line_length) {
  return json_text::dump_compact(Json{{"image_base64", base64_encode(image, line_length)}});
}

}  // namespace ostrelo::testing_support
