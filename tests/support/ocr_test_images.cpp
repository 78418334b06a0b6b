#include "ocr_test_images.hpp"

#include <zlib.h>

#include <filesystem>
#include <stdexcept>

#include "core/json_text.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace ostrelo::testing_support {
namespace {

void append_big_endian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void append_little_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void append_big_endian16(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

std::string deflated(const std::string& bytes) {
  uLongf packed_size = compressBound(static_cast<uLong>(bytes.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("cannot compress the image data");
  }
  packed.resize(packed_size);
  return packed;
}

// Bits written from the least significant bit of each byte on, as WebP's lossless stream
// reads them.
class LsbBits {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used_ == 0) bytes_ += '\0';
      if ((value >> i) & 1u) bytes_.back() = static_cast<char>(bytes_.back() | (1 << used_));
      used_ = (used_ + 1) % 8;
    }
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  int used_ = 0;
};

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
  std::string header;
  append_big_endian(header, width);
  append_big_endian(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlacing

  // Every row: filter type 0, then one zero byte per pixel.
  const std::string packed = deflated(std::string(static_cast<std::size_t>(width + 1) * height, '\0'));

  std::string png("\x89PNG\r\n\x1a\n", 8);
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", "");
  return png;
}

std::string grey_jpeg(std::uint16_t width, std::uint16_t height) {
  std::string jpeg("\xff\xd8", 2);
  // Quantisation table 0: all ones.
  jpeg += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');
  // Baseline frame: 8 bits, the size, one component sampled 1x1 with table 0.
  jpeg += std::string("\xff\xc0\x00\x0b\x08", 5);
  append_big_endian16(jpeg, height);
  append_big_endian16(jpeg, width);
  jpeg += std::string("\x01\x01\x11\x00", 4);
  // Huffman tables with one code of one bit each: DC difference 0, and end of block.
  for (const char table : {'\x00', '\x10'}) {
    jpeg += std::string("\xff\xc4\x00\x14", 4) + table + '\x01' + std::string(15, '\0') + '\0';
  }
  jpeg += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
  // Every 8x8 block is "0" (no change of DC) then "0" (end of block); the last byte is
  // padded with one bits.
  const std::size_t blocks = static_cast<std::size_t>((width + 7) / 8) * ((height + 7) / 8);
  const std::size_t bits = 2 * blocks;
  jpeg += std::string(bits / 8, '\0');
  if (bits % 8 != 0) jpeg += static_cast<char>(0xFF >> (bits % 8));
  return jpeg + std::string("\xff\xd9", 2);
}

std::string lossless_webp(std::uint32_t width, std::uint32_t height) {
  LsbBits bits;
  bits.put(0x2F, 8);
  bits.put(width - 1, 14);
  bits.put(height - 1, 14);
  bits.put(0, 1);  // no alpha
  bits.put(0, 3);  // version 0
  bits.put(0, 1);  // no transform
  bits.put(0, 1);  // no colour cache
  bits.put(0, 1);  // no meta prefix codes
  // Green, red, blue, alpha and distance: each a simple code of the one 1-bit symbol 0,
  // so that no pixel takes any bit.
  for (int code = 0; code < 5; ++code) {
    bits.put(1, 1);  // simple code
    bits.put(0, 1);  // one symbol
    bits.put(0, 1);  // of 1 bit
    bits.put(0, 1);  // symbol 0
  }
  // Zero bytes after the image, as an encoder may leave them: some readers take no file
  // shorter than 32 bytes.
  const std::string payload = bits.bytes() + std::string(8, '\0');
  std::string chunk = "VP8L";
  append_little_endian(chunk, payload.size(), 4);
  chunk += payload;
  if (chunk.size() % 2 != 0) chunk += '\0';
  std::string webp = "RIFF";
  append_little_endian(webp, 4 + chunk.size(), 4);
  return webp + "WEBP" + chunk;
}

std::string bmp24(std::uint32_t width, std::uint32_t height, bool top_down) {
  const std::size_t row = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
  const std::size_t pixels = row * height;
  std::string bmp = "BM";
  append_little_endian(bmp, 54 + pixels, 4);
  append_little_endian(bmp, 0, 4);
  append_little_endian(bmp, 54, 4);
  append_little_endian(bmp, 40, 4);
  append_little_endian(bmp, width, 4);
  append_little_endian(bmp, top_down ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(height)) : height, 4);
  append_little_endian(bmp, 1, 2);   // planes
  append_little_endian(bmp, 24, 2);  // bits per pixel
  append_little_endian(bmp, 0, 4);   // no compression
  append_little_endian(bmp, pixels, 4);
  append_little_endian(bmp, 2835, 4);
  append_little_endian(bmp, 2835, 4);
  append_little_endian(bmp, 0, 4);
  append_little_endian(bmp, 0, 4);
  return bmp + std::string(pixels, '\0');
}

std::string netpbm(char kind, std::uint32_t width, std::uint32_t height) {
  std::string header = std::string("P") + kind + "\n# drawn by the tests\n" + std::to_string(width) + " " +
                       std::to_string(height) + "\n";
  if (kind != '1' && kind != '4') header += "255\n";
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  switch (kind) {
    case '1':
    case '2': {
      std::string text;
      for (std::size_t i = 0; i < pixels; ++i) text += "0 ";
      return header + text;
    }
    case '3': {
      std::string text;
      for (std::size_t i = 0; i < pixels; ++i) text += "0 0 0 ";
      return header + text;
    }
    case '4': return header + std::string(static_cast<std::size_t>((width + 7) / 8) * height, '\0');
    case '5': return header + std::string(pixels, '\0');
    case '6': return header + std::string(pixels * 3, '\0');
  }
  throw std::invalid_argument("no netpbm kind " + std::string(1, kind));
}

std::string pam(std::uint32_t width, std::uint32_t height) {
  return "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
         "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" +
         std::string(static_cast<std::size_t>(width) * height * 3, '\0');
}

std::string pfm(std::uint32_t width, std::uint32_t height) {
  // A negative scale: little-endian floats.
  return "PF\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1.0\n" +
         std::string(static_cast<std::size_t>(width) * height * 3 * 4, '\0');
}

std::string sun_raster(std::uint32_t width, std::uint32_t height) {
  const std::size_t row = (static_cast<std::size_t>(width) + 1) / 2 * 2;
  std::string raster;
  for (const std::uint64_t word : {std::uint64_t{0x59A66A95}, std::uint64_t{width}, std::uint64_t{height},
                                   std::uint64_t{8}, std::uint64_t{row * height}, std::uint64_t{1},
                                   std::uint64_t{0}, std::uint64_t{0}}) {
    append_big_endian(raster, static_cast<std::uint32_t>(word));
  }
  return raster + std::string(row * height, '\0');
}

std::string radiance_hdr(std::uint32_t width, std::uint32_t height) {
  return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) +
         "\n" + std::string(static_cast<std::size_t>(width) * height * 4, '\0');
}

std::string grey_tiff(const std::vector<std::uint32_t>& widths, const std::vector<std::uint32_t>& heights) {
  const std::uint32_t width = widths.at(0);
  const std::uint32_t height = heights.at(0);
  const std::string strip = deflated(std::string(static_cast<std::size_t>(width) * height, '\0'));
  std::vector<std::pair<std::uint16_t, std::uint32_t>> entries;  // tag, LONG value
  for (const std::uint32_t w : widths) entries.emplace_back(256, w);
  for (const std::uint32_t h : heights) entries.emplace_back(257, h);
  entries.insert(entries.end(), {{258, 8},  // bits per sample
                                 {259, 8},  // deflate
                                 {262, 1},  // black is zero
                                 {273, 8},  // the strip follows the header
                                 {277, 1},  // samples per pixel
                                 {278, height},
                                 {279, static_cast<std::uint32_t>(strip.size())}});
  std::string tiff("II*\0", 4);
  append_little_endian(tiff, 8 + strip.size(), 4);
  tiff += strip;
  append_little_endian(tiff, entries.size(), 2);
  for (const auto& [tag, value] : entries) {
    append_little_endian(tiff, tag, 2);
    append_little_endian(tiff, 4, 2);  // LONG
    append_little_endian(tiff, 1, 4);
    append_little_endian(tiff, value, 4);
  }
  append_little_endian(tiff, 0, 4);  // no further directory
  return tiff;
}

std::string ocr_fixture(std::string_view name) {
  return read_text(std::filesystem::path(OSTRELO_OCR_FIXTURES) / std::string(name));
}

std::string ocr_request_body(std::string_view image, std::size_t line_length) {
  return json_text::dump_compact(Json{{"image_base64", base64_encode(image, line_length)}});
}

}  // namespace ostrelo::testing_support
