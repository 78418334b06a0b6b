/*
 * Checks the size that declared_image_size reads from the first bytes of an image file, without
 * decoding a picture. Small builders assemble headers byte by byte, and each row of the case table
 * pairs such bytes with the expected width and height, or with nothing where no size may be
 * reported. One parameterised test runs every row, and a separate test covers the pixel limit that
 * decodable_size applies to a size already read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ocr/image_size.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace ostrelo::ocr {
namespace {

// Keeps only the lowest `bytes` bytes of the value, highest first: 1280 (0x0500) in 4 bytes gives
// 00 00 05 00.
std::string big_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The same bytes, lowest first: 1280 in 2 bytes gives 00 05.
std::string little_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The checksum is the plain text "CRC!", so a reader that verified it would fail these cases.
// Width takes bytes 16 to 19 and height bytes 20 to 23, so a cut at 20 bytes keeps the width and
// loses the height.
std::string png(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + big_endian(13, 4) + "IHDR" + big_endian(width, 4) +
         big_endian(height, 4) + std::string("\x08\x02\x00\x00\x00", 5) + "CRC!";
}

// A JPEG start, an APP0 segment, fill bytes, then a frame header of the given marker.
std::string jpeg(std::uint8_t frame_marker, std::uint16_t width, std::uint16_t height) {
  std::string out("\xff\xd8", 2);
  // The segment length counts its own two bytes: 2 + 14 = 16. The explicit 14 keeps the zero bytes
  // inside the literal.
  out += std::string("\xff\xe0", 2) + big_endian(16, 2) + std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14);
  // Two fill bytes, then the 0xFF that belongs to the marker itself.
  out += std::string("\xff\xff\xff", 3) + static_cast<char>(frame_marker);
  // Height comes before width. The length of 17 also covers three component entries of 3 bytes
  // that are not written. The result is 32 bytes long, so a cut at 30 falls between the two bytes
  // of the width.
  out += big_endian(17, 2) + '\x08' + big_endian(height, 2) + big_endian(width, 2) + '\x03';
  return out;
}

// The size field leaves out the first 8 bytes but counts "WEBP": a chunk of 18 bytes gives 22. The
// chunk must bring its own tag and length.
std::string riff(const std::string& chunk) {
  return "RIFF" + little_endian(4 + chunk.size(), 4) + "WEBP" + chunk;
}

std::string bmp(std::uint32_t header_size, std::int32_t width, std::int32_t height) {
  std::string out = "BM" + little_endian(0, 4) + little_endian(0, 4) + little_endian(54, 4);
  out += little_endian(header_size, 4);
  // The 12-byte header stores its sides in 16 bits, the longer ones in 32.
  if (header_size == 12) return out + little_endian(width, 2) + little_endian(height, 2);
  // A negative side keeps its two's complement form: -200 is written as 38 FF FF FF. A negative
  // height marks rows stored top down and still counts as 200, while a negative width gives no
  // size.
  return out + little_endian(static_cast<std::uint32_t>(width), 4) +
         little_endian(static_cast<std::uint32_t>(height), 4) + little_endian(1, 2);
}

// A TIFF with one directory of the given (tag, type, value) entries.
std::string tiff(bool little, std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  const auto word = [little](std::uint64_t v, int n) {
    return little ? little_endian(v, n) : big_endian(v, n);
  };
  std::string out = little ? std::string("II*\0", 4) : std::string("MM\0*", 4);
  // The directory starts at offset 8, straight after the 4 signature bytes and this offset.
  out += word(8, 4) + word(entries.size(), 2);
  for (const auto& [tag, type, value] : entries) {
    out += word(tag, 2) + word(type, 2) + word(1, 4);
    // A 16-bit value (type 3) fills the first half of its 4-byte field in either byte order:
    // big-endian 200 is 00 C8 00 00.
    out += type == 3 ? word(value, 2) + word(0, 2) : word(value, 4);
  }
  // A next-directory offset of zero ends the chain.
  return out + word(0, 4);
}

struct SizeCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string bytes;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;  // width, height
};

// Found by GoogleTest through the namespace, so that a failure shows the case name instead of a
// dump of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class DeclaredImageSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DeclaredImageSize, ReadsTheHeader) {
  const auto size = declared_image_size(GetParam().bytes);
  // Must be an ASSERT: it ends the test on a mismatch, so the expected size below is dereferenced
  // only when it exists.
  ASSERT_EQ(size.has_value(), GetParam().size.has_value());
  if (size) {
    EXPECT_EQ(size->width, GetParam().size->first);
    EXPECT_EQ(size->height, GetParam().size->second);
  }
}

const std::pair<std::uint64_t, std::uint64_t> kBand{1280, 200};

// Reading a size is separate from accepting it: 50000 x 50000 is reported in full although it is
// far over the decoding limit. Lossless WebP packs each side less one into 14 bits, here 1279 |
// (199 << 14), and the extended canvas stores each side less one in 3 bytes.
INSTANTIATE_TEST_SUITE_P(
    Formats, DeclaredImageSize,
    ::testing::Values(
        SizeCase{"png", png(1280, 200), kBand},
        SizeCase{"png_declaring_50000_squared", png(50000, 50000), std::pair{50000ull, 50000ull}},
        SizeCase{"png_cut_in_its_header", png(1280, 200).substr(0, 20), std::nullopt},
        SizeCase{"jpeg_baseline", jpeg(0xC0, 1280, 200), kBand},
        SizeCase{"jpeg_progressive", jpeg(0xC2, 1280, 720), std::pair{1280ull, 720ull}},
        SizeCase{"jpeg_cut_in_its_frame_header", jpeg(0xC0, 1280, 200).substr(0, 30), std::nullopt},
        SizeCase{"jpeg_image_data_before_a_frame_header", jpeg(0xDA, 1280, 200), std::nullopt},
        SizeCase{"jpeg_from_the_fixture_encoder",
                 testing_support::read_text(std::filesystem::path(OSTRELO_OCR_FIXTURES) / "band_zh.jpg"), kBand},
        SizeCase{"webp_lossy",
                 riff("VP8 " + little_endian(10, 4) + std::string("\0\0\0\x9d\x01\x2a", 6) +
                      little_endian(1280, 2) + little_endian(200, 2)),
                 kBand},
        SizeCase{"webp_lossless",
                 riff("VP8L" + little_endian(5, 4) + '\x2f' +
                      little_endian((1280 - 1) | ((200 - 1) << 14), 4)),
                 kBand},
        SizeCase{"webp_extended_canvas",
                 riff("VP8X" + little_endian(10, 4) + little_endian(0, 4) +
                      little_endian(20000 - 1, 3) + little_endian(9000 - 1, 3)),
                 std::pair{20000ull, 9000ull}},
        SizeCase{"webp_unknown_chunk", riff("ABCD" + little_endian(0, 4)), std::nullopt},
        SizeCase{"bmp_top_down_rows", bmp(40, 1280, -200), kBand},
        SizeCase{"bmp_old_header", bmp(12, 1280, 200), kBand},
        SizeCase{"bmp_negative_width", bmp(40, -5, 200), std::nullopt},
        SizeCase{"sun_raster",
                 std::string("\x59\xa6\x6a\x95", 4) + big_endian(1280, 4) + big_endian(200, 4),
                 kBand},
        // TIFF is not read, whatever its directory says.
        SizeCase{"tiff_little_endian", tiff(true, {{256, 3, 1280}, {257, 4, 200}}), std::nullopt},
        SizeCase{"tiff_big_endian", tiff(false, {{257, 3, 200}, {256, 4, 1280}}), std::nullopt},
        SizeCase{"tiff_without_height", tiff(true, {{256, 3, 1280}}), std::nullopt},
        SizeCase{"tiff_with_repeated_size_tags",
                 tiff(true, {{256, 4, 24000}, {256, 4, 16}, {257, 4, 24000}, {257, 4, 16}}), std::nullopt},
        SizeCase{"bigtiff", std::string("II+\0", 4) + little_endian(8, 4), std::nullopt},
        SizeCase{"ppm_with_a_comment", "P6\n# made by hand\n1280 200\n255\n", kBand},
        SizeCase{"pgm_without_height", "P5 1280", std::nullopt},
        SizeCase{"pfm", "PF\n1280 200\n-1.0\n", kBand},
        SizeCase{"pam", "P7\nWIDTH 1280\nHEIGHT 200\nDEPTH 3\nMAXVAL 255\nENDHDR\n", kBand},
        SizeCase{"pam_with_a_side_given_twice", "P7\nWIDTH 24000\nHEIGHT 200\nWIDTH 1280\nENDHDR\n", std::nullopt},
        SizeCase{"pam_without_a_number", "P7\nWIDTH HEIGHT 200\nENDHDR\n", std::nullopt},
        SizeCase{"hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 200 +X 1280\n", kBand},
        SizeCase{"gif", "GIF89a\x00\x05\x00\x05", std::nullopt},
        SizeCase{"jpeg_2000", std::string("\0\0\0\x0cjP  \r\n\x87\n", 12), std::nullopt},
        SizeCase{"text", "hello", std::nullopt},
        SizeCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is on the product, not on either side: 8000 x 5000 is exactly 40,000,000 and passes,
// 8000 x 5001 is 40,008,000 and does not. A zero side is refused too. In the last case 2^80 would
// wrap to 0 in 64 bits, so a plain multiplication cannot be compared with the limit.
TEST(DecodableSize, AllowsAtMostFortyMegapixels) {
  EXPECT_TRUE(decodable_size({8000, 5000}));
  EXPECT_TRUE(decodable_size({1, 40'000'000}));
  EXPECT_FALSE(decodable_size({8000, 5001}));
  EXPECT_FALSE(decodable_size({40'000'001, 1}));
  EXPECT_FALSE(decodable_size({0, 200}));
  EXPECT_FALSE(decodable_size({1280, 0}));
  // Sides whose product does not fit in 64 bits.
  EXPECT_FALSE(decodable_size({1ull << 40, 1ull << 40}));
}

}  // namespace
}  // namespace ostrelo::ocr
