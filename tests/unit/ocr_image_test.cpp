#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "ocr/image.hpp"
#include "ocr_test_images.hpp"
#include "test_support.hpp"

namespace ostrelo::ocr {
namespace {

using testing_support::encode_image;
using testing_support::patterned_pixels;

std::string little_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string big_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string image_file(std::string_view format, int width, int height, int channels, bool sixteen_bits = false) {
  return encode_image(format, width, height, channels, patterned_pixels(width, height, channels), sixteen_bits);
}

// A little-endian TIFF with one directory of (tag, value) entries of type SHORT.
std::string tiff(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> entries) {
  std::string out = std::string("II*\0", 4) + little_endian(8, 4) + little_endian(entries.size(), 2);
  for (const auto& [tag, value] : entries) {
    out += little_endian(tag, 2) + little_endian(3, 2) + little_endian(1, 4) + little_endian(value, 2) +
           little_endian(0, 2);
  }
  return out + little_endian(0, 4) + std::string(64, '\0');
}

// An uncompressed true-colour TGA of 2 x 2 pixels: a header of 18 bytes, then the pixels.
std::string tga() {
  std::string out("\0\0\2\0\0\0\0\0\0\0\0\0", 12);
  return out + little_endian(2, 2) + little_endian(2, 2) + "\x18\x00" + std::string(12, '\x7f');
}

struct AcceptedCase {
  const char* name;
  std::string bytes;
  int width;
  int height;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class AcceptedFormat : public ::testing::TestWithParam<AcceptedCase> {};

// The refusal reads the size before decoding; the decoder must then produce exactly that
// size, or a small file could pass the check and decode to a huge picture.
TEST_P(AcceptedFormat, DeclaresTheSizeItDecodesTo) {
  const std::optional<ImageSize> declared = declared_image_size(GetParam().bytes);
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->width, static_cast<std::uint64_t>(GetParam().width));
  EXPECT_EQ(declared->height, static_cast<std::uint64_t>(GetParam().height));
  const auto image = decode_image(GetParam().bytes);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->cols(), GetParam().width);
  EXPECT_EQ(image->rows(), GetParam().height);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AcceptedFormat,
    ::testing::Values(AcceptedCase{"png_colour", image_file("png", 37, 11, 3), 37, 11},
                      AcceptedCase{"png_grey", image_file("png", 5, 9, 1), 5, 9},
                      AcceptedCase{"png_grey_and_alpha", image_file("png", 6, 2, 2), 6, 2},
                      AcceptedCase{"png_colour_and_alpha", image_file("png", 3, 8, 4), 3, 8},
                      AcceptedCase{"png_16_bits", image_file("png", 7, 5, 3, true), 7, 5},
                      AcceptedCase{"jpeg_colour", image_file("jpg", 33, 17, 3), 33, 17},
                      AcceptedCase{"jpeg_grey", image_file("jpg", 16, 40, 1), 16, 40},
                      AcceptedCase{"jpeg_of_the_fixture_encoder", testing_support::ocr_fixture("band_zh.jpg"),
                                   1280, 200},
                      AcceptedCase{"bmp_colour", image_file("bmp", 13, 7, 3), 13, 7},
                      AcceptedCase{"bmp_colour_and_alpha", image_file("bmp", 4, 3, 4), 4, 3},
                      AcceptedCase{"pgm", image_file("pgm", 9, 4, 1), 9, 4},
                      AcceptedCase{"ppm", image_file("ppm", 6, 3, 3), 6, 3},
                      AcceptedCase{"radiance_hdr", image_file("hdr", 10, 5, 3), 10, 5},
                      AcceptedCase{"png_interlaced", testing_support::zero_png(37, 11, 8, 2, true), 37, 11},
                      AcceptedCase{"png_16_bits_interlaced", testing_support::zero_png(9, 3, 16, 6, true), 9, 3},
                      AcceptedCase{"png_grey_of_2_bits", testing_support::zero_png(13, 4, 2, 0, false), 13, 4},
                      AcceptedCase{"jpeg_of_64_scans", testing_support::jpeg_with_scans(64), 8, 8},
                      AcceptedCase{"ppm_16_bits", "P6\n2 1\n65535\n" + std::string(12, '\x40'), 2, 1},
                      AcceptedCase{"webp_lossy", image_file("webp", 37, 11, 3), 37, 11},
                      AcceptedCase{"webp_lossy_and_alpha", image_file("webp", 9, 14, 4), 9, 14},
                      AcceptedCase{"webp_lossless", image_file("webp_lossless", 5, 9, 3), 5, 9},
                      AcceptedCase{"webp_lossless_and_alpha", image_file("webp_lossless", 3, 8, 4), 3, 8},
                      AcceptedCase{"webp_of_the_fixture_encoder",
                                   testing_support::webp_of_fixture("band_zh.jpg", false), 1280, 200},
                      AcceptedCase{"webp_without_prefix_code_bits", testing_support::black_webp(16384, 3), 16384, 3},
                      // The canvas, not its first frame's own size.
                      AcceptedCase{"webp_animation",
                                   testing_support::webp_animation(
                                       12, 6, {{.x = 2, .y = 2, .width = 4, .height = 2, .rgba = std::string(32, 'x')}}),
                                   12, 6}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedBytes : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedBytes, AreNoImage) {
  EXPECT_FALSE(declared_image_size(GetParam().bytes).has_value());
  EXPECT_EQ(decode_image(GetParam().bytes), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBytes,
    ::testing::Values(
        RefusedCase{"tiff", tiff({{256, 1280}, {257, 200}})},
        // Size tags repeated with other values: a reader of the first and one of the last
        // would disagree.
        RefusedCase{"tiff_with_repeated_size_tags", tiff({{256, 100}, {257, 100}, {256, 24000}, {257, 24000}})},
        RefusedCase{"tiff_big_endian", std::string("MM\0*", 4) + big_endian(8, 4) + std::string(64, '\0')},
        RefusedCase{"gif", std::string("GIF89a\x05\x00\x05\x00\x00\x00\x00", 13) + std::string(32, '\0')},
        RefusedCase{"tga", tga()},
        RefusedCase{"psd", std::string("8BPS\0\1", 6) + std::string(6, '\0') + big_endian(3, 2) +
                               big_endian(4, 4) + big_endian(4, 4) + big_endian(8, 2) + big_endian(3, 2)},
        RefusedCase{"pbm_as_text", "P1\n2 2\n0 1\n1 0\n"},
        RefusedCase{"pam", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n" + std::string(12, '\0')},
        RefusedCase{"sun_raster", std::string("\x59\xa6\x6a\x95", 4) + big_endian(2, 4) + big_endian(2, 4)},
        RefusedCase{"png_cut_in_its_header", image_file("png", 37, 11, 3).substr(0, 20)},
        RefusedCase{"text", "hello"},
        RefusedCase{"empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Files whose header the decoder reads, refused before decoding: cut short or missing
// data that the decoder would fill with zeros or leave as memory held it, or a layout that
// makes the decoder work far beyond a frame of its size or take far more memory than the
// frame.
struct CostlyCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const CostlyCase& c, std::ostream* os) { *os << c.name; }

class RefusedBeforeDecoding : public ::testing::TestWithParam<CostlyCase> {};

TEST_P(RefusedBeforeDecoding, AsNoImage) {
  ASSERT_TRUE(declared_image_size(GetParam().bytes).has_value());
  const std::optional<DecodeCost> cost = decode_cost(GetParam().bytes);
  EXPECT_FALSE(cost && decodable(*cost)) << cost->peak_bytes;
  EXPECT_EQ(decode_image(GetParam().bytes), nullptr);
}

// The segments of a JPEG joined again, with `change` applied to each first.
template <typename Change>
std::string changed_jpeg(const std::string& jpeg, Change change) {
  std::string out;
  for (std::string segment : testing_support::jpeg_segments(jpeg)) out += change(segment);
  return out;
}

bool is_scan(const std::string& segment) { return segment.size() > 1 && segment[1] == '\xda'; }
std::string scan_header(const std::string& scan) {
  return scan.substr(0, 2 + ((static_cast<unsigned char>(scan[2]) << 8) | static_cast<unsigned char>(scan[3])));
}

const std::string kColourJpeg = image_file("jpg", 64, 48, 3);

std::string truncated(const std::string& bytes, std::size_t keep) { return bytes.substr(0, keep); }

// A Radiance header of that size; `pixels` follow it.
std::string hdr(int width, int height, const std::string& pixels) {
  return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) +
         "\n" + pixels;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBeforeDecoding,
    ::testing::Values(
        CostlyCase{"jpeg_of_65_scans", testing_support::jpeg_with_scans(65)},
        // Each scan is another pass over the whole image.
        CostlyCase{"jpeg_of_100000_scans", testing_support::jpeg_with_scans(100'000)},
        // Only its header: the decoder took the missing data for zeros.
        CostlyCase{"jpeg_header_without_scan_data",
                   changed_jpeg(kColourJpeg, [](const std::string& segment) {
                     return is_scan(segment) ? scan_header(segment) : segment;
                   })},
        // 72 blocks take at least 18 bytes.
        CostlyCase{"jpeg_scan_of_8_bytes",
                   changed_jpeg(kColourJpeg, [](const std::string& segment) {
                     return is_scan(segment) ? segment.substr(0, scan_header(segment).size() + 8) : segment;
                   })},
        CostlyCase{"jpeg_cut_before_its_end", truncated(kColourJpeg, kColourJpeg.size() * 8 / 10)},
        // The scan names the first component only; the others would be what memory held.
        CostlyCase{"jpeg_with_components_no_scan_writes",
                   changed_jpeg(kColourJpeg, [](const std::string& segment) {
                     if (!is_scan(segment)) return segment;
                     const std::string header = scan_header(segment);
                     return std::string("\xff\xda\x00\x08\x01", 5) + header.substr(5, 2) + header.substr(header.size() - 3) +
                            segment.substr(header.size());
                   })},
        // 10 bits a block: the decoder built its tables anew for each (15 s for 16 MB).
        CostlyCase{"png_of_2000_empty_blocks", testing_support::png_with_empty_blocks(2000)},
        // One pixel whose data inflate to 200 MB.
        CostlyCase{"png_inflating_far_beyond_its_rows", testing_support::zero_png(1, 1, 8, 0, false, 200'000'000)},
        // Within 40 megapixels, 789 MB at its peak.
        CostlyCase{"png_of_16_bits_interlaced", testing_support::zero_png(6000, 6000, 16, 6, true)},
        CostlyCase{"png_cut_in_its_data", truncated(image_file("png", 37, 11, 3), 60)},
        CostlyCase{"hdr_header_without_pixels", hdr(6000, 6000, "")},
        // Run-length coded lines cut short: the decoder read zeros for ever.
        CostlyCase{"hdr_cut_in_its_runs", truncated(image_file("hdr", 10, 5, 3), image_file("hdr", 10, 5, 3).size() - 20)},
        CostlyCase{"hdr_flat_pixels_cut_short", hdr(4, 2, std::string(28, '\x40'))},
        CostlyCase{"pgm_cut_short", truncated(image_file("pgm", 9, 4, 1), 30)},
        // The decoder read twice the buffer it had for 16-bit grey.
        CostlyCase{"pgm_of_16_bits", "P5\n3 2\n65535\n" + std::string(12, '\x40')},
        CostlyCase{"bmp_cut_short", truncated(image_file("bmp", 13, 7, 3), 100)},
        CostlyCase{"ppm_of_forty_megapixels_cut_short", "P6\n8000 5000\n255\n" + std::string(64, '\0')}),
    [](const auto& info) { return std::string(info.param.name); });

// The memory the decoder may take is what the cost says, and no more.
TEST(DecodeImage, GetsNoMoreMemoryThanTheCostAllows) {
  const std::string png = testing_support::zero_png(300, 200, 8, 2, false);
  const std::optional<DecodeCost> cost = decode_cost(png);
  ASSERT_TRUE(cost.has_value());
  EXPECT_NE(decode_image(png, *cost), nullptr);
  const DecodeCost short_of_the_frame{cost->size, cost->peak_bytes - 300 * 200 * 3};
  EXPECT_EQ(decode_image(png, short_of_the_frame), nullptr);
}

// The bound on the decoder's memory lets 40 megapixels of 8-bit grey through, and colour
// up to about 28 megapixels (6 bytes a pixel at the peak of an 8-bit PNG).
TEST(DecodeCost, BoundsTheDecoderPeakBeyondTheFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    bool decodable;
  };
  const Case cases[] = {
      {"grey_40_megapixels", testing_support::black_png(8000, 5000), true},
      {"colour_25_megapixels", testing_support::zero_png(5000, 5000, 8, 2, false), true},
      {"colour_40_megapixels", testing_support::zero_png(8000, 5000, 8, 2, false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<DecodeCost> cost = decode_cost(c.bytes);
    ASSERT_TRUE(cost.has_value());
    EXPECT_EQ(decodable(*cost), c.decodable) << cost->peak_bytes;
  }
}

TEST(DecodeImage, RefusesASizeOverTheLimitBeforeDecoding) {
  const std::string png = testing_support::black_png(8000, 5001);
  const auto declared = declared_image_size(png);
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->width, 8000u);
  EXPECT_FALSE(decodable_size(*declared));
  EXPECT_EQ(decode_image(png), nullptr);
}

TEST(DecodeImage, DamagedDataAfterAGoodHeaderIsNoImage) {
  const std::string png = image_file("png", 37, 11, 3);
  const std::string cut = png.substr(0, png.size() * 6 / 10);
  EXPECT_TRUE(declared_image_size(cut).has_value());
  EXPECT_EQ(decode_image(cut), nullptr);
}

// The engine reads the channels in a fixed order: every format gives red, green, blue.
struct PixelCase {
  const char* name;
  const char* format;
  int channels;
  bool sixteen_bits;
};

void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

class DecodedPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(DecodedPixels, AreRedGreenBlueAsWritten) {
  const int width = 5;
  const int height = 3;
  const int channels = GetParam().channels;
  const std::string source = patterned_pixels(width, height, channels);
  const auto image = decode_image(encode_image(GetParam().format, width, height, channels, source,
                                               GetParam().sixteen_bits));
  ASSERT_NE(image, nullptr);
  std::string expected;
  for (int pixel = 0; pixel < width * height; ++pixel) {
    const char* in = source.data() + static_cast<std::size_t>(pixel) * channels;
    if (channels <= 2) {
      expected += std::string(3, in[0]);  // grey, alpha dropped
    } else {
      expected += std::string(in, 3);  // alpha dropped
    }
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image->pixels()), expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodedPixels,
                         ::testing::Values(PixelCase{"png_colour", "png", 3, false},
                                           PixelCase{"png_colour_and_alpha", "png", 4, false},
                                           PixelCase{"png_grey", "png", 1, false},
                                           PixelCase{"png_grey_and_alpha", "png", 2, false},
                                           PixelCase{"png_16_bits", "png", 3, true},
                                           PixelCase{"bmp", "bmp", 3, false},
                                           PixelCase{"ppm", "ppm", 3, false},
                                           PixelCase{"pgm", "pgm", 1, false},
                                           PixelCase{"webp_lossless", "webp_lossless", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// An image whose left half is black and right half white.
std::unique_ptr<Image> halves(int width = 4, int height = 2) {
  Image::Pixels pixels(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(width) * height * 3)));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::memset(pixels.get() + (static_cast<std::size_t>(y) * width + x) * 3, x < width / 2 ? 0 : 255, 3);
    }
  }
  return std::make_unique<Image>(width, height, std::move(pixels));
}

TEST(ResizeRegion, ReadsOnlyTheRegionGiven) {
  const auto image = halves();
  for (const ResizeFilter filter : {ResizeFilter::cubic, ResizeFilter::linear}) {
    std::uint8_t out[3 * 3] = {};
    resize_region(*image, 2, 0, 2, 2, out, 1, 1, filter);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{255, 255, 255}));
    resize_region(*image, 0, 1, 2, 1, out, 3, 1, filter);
    EXPECT_EQ(std::vector<int>(out, out + 9), std::vector<int>(9, 0));
    // The whole image: the filters blend across the edge a little, the halves stay apart.
    resize_region(*image, 0, 0, 4, 2, out, 2, 1, filter);
    EXPECT_LT(out[0], 64);
    EXPECT_GT(out[3], 192);
  }
}

// Far narrower or lower targets go through block averages first; the picture stays the same.
TEST(ResizeRegion, ShrinksAnExtremeSideAsItShrinksAnOrdinaryOne) {
  struct Case {
    int width, height, out_width, out_height;
  };
  for (const Case& c : {Case{400'000, 2, 2, 1}, Case{4001, 3, 6, 2}, Case{8, 300'001, 2, 640}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto image = halves(c.width, c.height);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(c.out_width) * c.out_height * 3);
    for (const ResizeFilter filter : {ResizeFilter::cubic, ResizeFilter::linear}) {
      resize_region(*image, 0, 0, c.width, c.height, out.data(), c.out_width, c.out_height, filter);
      for (int y = 0; y < c.out_height; ++y) {
        const std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * c.out_width * 3;
        EXPECT_LT(row[0], 64);                          // the leftmost pixel: black
        EXPECT_GT(row[(c.out_width - 1) * 3], 192);    // the rightmost: white
      }
    }
  }
}

TEST(ResizeRegion, RefusesARegionOutsideTheImage) {
  const auto image = halves();
  std::uint8_t out[3] = {};
  EXPECT_THROW(resize_region(*image, 3, 0, 2, 2, out, 1, 1, ResizeFilter::cubic), std::invalid_argument);
  EXPECT_THROW(resize_region(*image, 0, 1, 4, 2, out, 1, 1, ResizeFilter::cubic), std::invalid_argument);
  EXPECT_THROW(resize_region(*image, 0, 0, 0, 2, out, 1, 1, ResizeFilter::cubic), std::invalid_argument);
}

}  // namespace
}  // namespace ostrelo::ocr
