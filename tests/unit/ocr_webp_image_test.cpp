// WebP frame grabs through the image decoder: alpha composed on black, an animation's
// first frame, damaged files, and the refusal of an oversized one before any decoding.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "memory_watch.hpp"
#include "ocr/image.hpp"
#include "ocr/webp_image.hpp"
#include "ocr_test_images.hpp"
#include "webp_lossless_writer.hpp"

namespace ostrelo::ocr {
namespace {

using testing_support::black_webp;
using testing_support::encode_image;
using testing_support::encode_webp;
using testing_support::ResidentPeakWatch;
using testing_support::WebpEncoding;
using testing_support::webp_animation;
using testing_support::WebpFrame;

struct Rgb {
  int red, green, blue;
};

Rgb pixel_at(const Image& image, int x, int y) {
  const std::uint8_t* p =
      image.pixels() + static_cast<std::size_t>(y) * image.stride() + static_cast<std::size_t>(x) * 3;
  return {p[0], p[1], p[2]};
}

void expect_near(const Rgb& actual, const Rgb& expected, int tolerance, const std::string& where) {
  EXPECT_NEAR(actual.red, expected.red, tolerance) << where;
  EXPECT_NEAR(actual.green, expected.green, tolerance) << where;
  EXPECT_NEAR(actual.blue, expected.blue, tolerance) << where;
}

// RGBA pixels of `width` x `height`, each from `colour_at(x, y)` as {r, g, b, a}.
template <typename ColourAt>
std::string rgba_pixels(int width, int height, ColourAt colour_at) {
  std::string out;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto [r, g, b, a] = colour_at(x, y);
      out += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
    }
  }
  return out;
}

struct AlphaCase {
  const char* name;
  const char* format;
  int tolerance;  // of the colours: lossy encoding moves them a little
};

void PrintTo(const AlphaCase& c, std::ostream* os) { *os << c.name; }

class WebpAlpha : public ::testing::TestWithParam<AlphaCase> {};

// Three bands of 16 columns: opaque orange, white with alpha 0, orange with alpha 128.
TEST_P(WebpAlpha, IsComposedOnBlack) {
  const std::string rgba = rgba_pixels(48, 16, [](int x, int) {
    if (x < 16) return std::array<int, 4>{200, 100, 50, 255};
    if (x < 32) return std::array<int, 4>{255, 255, 255, 0};
    return std::array<int, 4>{200, 100, 50, 128};
  });
  const auto image = decode_image(encode_image(GetParam().format, 48, 16, 4, rgba));
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->cols(), 48);
  const int tolerance = GetParam().tolerance;
  expect_near(pixel_at(*image, 8, 8), {200, 100, 50}, tolerance, "opaque");
  expect_near(pixel_at(*image, 24, 8), {0, 0, 0}, 0, "transparent");
  expect_near(pixel_at(*image, 40, 8), {100, 50, 25}, tolerance + 1, "half transparent");
}

INSTANTIATE_TEST_SUITE_P(Encodings, WebpAlpha,
                         ::testing::Values(AlphaCase{"lossless", "webp_lossless", 0},
                                           AlphaCase{"lossy", "webp", 12}),
                         [](const auto& info) { return std::string(info.param.name); });

// A first frame smaller than the canvas, part of it transparent, then a frame that covers
// the whole canvas in green: the decoder gives the first alone, black around it.
std::string two_frame_animation() {
  WebpFrame first{.x = 10,
                  .y = 4,
                  .width = 16,
                  .height = 8,
                  .rgba = rgba_pixels(16, 8,
                                      [](int x, int y) {
                                        return std::array<int, 4>{x * 15, y * 30, 90, x < 12 ? 255 : 0};
                                      })};
  WebpFrame second{.width = 40, .height = 20, .rgba = rgba_pixels(40, 20, [](int, int) {
                     return std::array<int, 4>{0, 255, 0, 255};
                   })};
  return webp_animation(40, 20, {first, second});
}

TEST(WebpAnimation, GivesItsFirstFrameOnABlackCanvas) {
  const std::string animation = two_frame_animation();
  const auto declared = declared_image_size(animation);
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->width, 40u);
  EXPECT_EQ(declared->height, 20u);
  const auto image = decode_image(animation);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->cols(), 40);
  ASSERT_EQ(image->rows(), 20);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool in_frame = x >= 10 && x < 26 && y >= 4 && y < 12;
      const bool opaque = in_frame && x - 10 < 12;
      const Rgb expected = opaque ? Rgb{(x - 10) * 15, (y - 4) * 30, 90} : Rgb{0, 0, 0};
      expect_near(pixel_at(*image, x, y), expected, 0, "at " + std::to_string(x) + "," + std::to_string(y));
    }
  }
}

struct DamagedCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedWebp : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedWebp, IsNoImage) {
  EXPECT_EQ(decode_webp(GetParam().bytes), nullptr);
  EXPECT_EQ(decode_image(GetParam().bytes), nullptr);
}

std::string band(const char* format) {
  return encode_image(format, 64, 32, 3, testing_support::patterned_pixels(64, 32, 3));
}

std::string with_byte(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

// A still image whose extended header (VP8X) declares a canvas one pixel wider than the
// picture it holds.
std::string canvas_wider_than_its_picture() {
  const std::string still = band("webp_lossless");
  std::string vp8x("VP8X\x0a\0\0\0\0\0\0\0", 12);
  for (const int side : {64, 32}) {
    const int stored = side - 1 + (side == 64 ? 1 : 0);
    vp8x += {static_cast<char>(stored & 0xFF), static_cast<char>((stored >> 8) & 0xFF), '\0'};
  }
  std::string chunks = vp8x + still.substr(12);
  std::string file = "RIFF";
  const auto size = static_cast<std::uint32_t>(4 + chunks.size());
  for (int shift = 0; shift < 32; shift += 8) file += static_cast<char>((size >> shift) & 0xFF);
  return file + "WEBP" + chunks;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedWebp,
    ::testing::Values(DamagedCase{"only_the_container_header", band("webp").substr(0, 12)},
                      DamagedCase{"lossy_cut_after_its_frame_header", band("webp").substr(0, 40)},
                      DamagedCase{"lossy_cut_in_half", band("webp").substr(0, band("webp").size() / 2)},
                      DamagedCase{"lossless_cut_in_half",
                                  band("webp_lossless").substr(0, band("webp_lossless").size() / 2)},
                      // The lossless signature byte, after "RIFF", size, "WEBP", "VP8L", size.
                      DamagedCase{"lossless_signature_wrong", with_byte(band("webp_lossless"), 20, '\x2e')},
                      DamagedCase{"canvas_wider_than_its_picture", canvas_wider_than_its_picture()},
                      DamagedCase{"animation_cut_in_half",
                                  two_frame_animation().substr(0, two_frame_animation().size() / 2)},
                      DamagedCase{"riff_without_webp", "RIFF\x04\0\0\0WAVE" + std::string(32, '\0')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebpSize, OverFortyMegapixelsIsRefusedBeforeAnyPixelIsDecoded) {
  // The same kind of file decodes at a smaller size, so only its size refuses it.
  const auto small = decode_image(black_webp(37, 11));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->cols(), 37);
  EXPECT_EQ(pixel_at(*small, 36, 10).red, 0);

  for (const auto& [width, height] : {std::pair{8000u, 5001u}, std::pair{16384u, 16384u}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const std::string webp = black_webp(width, height);
    EXPECT_LT(webp.size(), 100u);
    const auto declared = declared_image_size(webp);
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(declared->width, width);
    EXPECT_EQ(declared->height, height);
    EXPECT_FALSE(decodable_size(*declared));

    const ResidentPeakWatch resident;
    EXPECT_EQ(decode_image(webp), nullptr);
    // Decoding 8000 x 5001 pixels would touch 160 MB of output and as much of libwebp's own.
    if (resident.was_reset()) {
      EXPECT_LT(resident.rise(), 16u << 20);
    }
  }
}

TEST(WebpDecodingPeak, CoversWhatTheDecoderHoldsForEachKindOfFile) {
  const int width = 1280;
  const int height = 720;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  const std::string opaque = testing_support::patterned_pixels(width, height, 3);
  const std::string with_alpha = testing_support::patterned_pixels(width, height, 4);
  struct Case {
    const char* name;
    std::string file;
    std::uint64_t at_least;  // the result and the whole pictures libwebp holds meanwhile
  };
  const Case cases[] = {
      {"lossy", encode_image("webp", width, height, 3, opaque), pixels * 3},
      {"lossy_with_alpha", encode_image("webp", width, height, 4, with_alpha), pixels * (4 + 1 + 1)},
      {"lossless", encode_image("webp_lossless", width, height, 3, opaque), pixels * (3 + 4)},
      {"lossless_with_alpha", encode_image("webp_lossless", width, height, 4, with_alpha), pixels * (4 + 4)},
      {"animation",
       webp_animation(width, height, {WebpFrame{.width = width, .height = height, .rgba = with_alpha}}),
       pixels * (4 + 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<DecodeCost> cost = webp_decode_cost(c.file);
    ASSERT_TRUE(cost.has_value());
    EXPECT_EQ(cost->size.width, static_cast<std::uint64_t>(width));
    EXPECT_EQ(cost->size.height, static_cast<std::uint64_t>(height));
    EXPECT_GE(cost->peak_bytes, c.at_least);
  }
  EXPECT_FALSE(webp_decode_cost("RIFF\x04\0\0\0WEBP").has_value());
  EXPECT_FALSE(webp_decode_cost(encode_image("png", 4, 4, 3, testing_support::patterned_pixels(4, 4, 3))));
}

// A subtitle band as a frame grab holds it, with an alpha that falls from opaque on the
// left to transparent on the right in steps when `alpha`.
std::string band_pixels(bool alpha) {
  const auto band = decode_image(testing_support::ocr_fixture("band_zh.jpg"));
  if (!band) throw std::runtime_error("the band fixture is no image");
  std::string out;
  for (int y = 0; y < band->rows(); ++y) {
    for (int x = 0; x < band->cols(); ++x) {
      out.append(reinterpret_cast<const char*>(band->pixels() + y * band->stride() + x * 3), 3);
      if (alpha) out += static_cast<char>(255 - (x * 16 / band->cols()) * 17);
    }
  }
  return out;
}

// What libwebp's own encoder writes at its settings: each is accepted, and the estimate
// covers what the decoder holds at its peak, within twice that.
TEST(WebpDecodingPeak, IsCloseToWhatTheDecoderHoldsForEncoderOutputs) {
  const int width = 1280;
  const int height = 200;
  const std::string opaque = band_pixels(false);
  const std::string with_alpha = band_pixels(true);
  const auto still = [&](bool alpha, const WebpEncoding& encoding) {
    return encode_webp(width, height, alpha ? 4 : 3, alpha ? with_alpha : opaque, encoding);
  };
  const auto animation = [&](const WebpEncoding& encoding) {
    return testing_support::webp_animation(
        width, height, {WebpFrame{.width = width, .height = height, .file = still(true, encoding)}});
  };
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"lossless_fastest", still(false, {.lossless = true, .quality = 0, .method = 0})},
      {"lossless_default", still(false, {.lossless = true, .quality = 75, .method = 4})},
      // Quality 100 writes the same stream at methods 5 and 6, the latter in ten times the time.
      {"lossless_smallest", still(false, {.lossless = true, .quality = 100, .method = 5})},
      {"lossless_method_6", still(false, {.lossless = true, .quality = 90, .method = 6})},
      {"lossless_with_alpha", still(true, {.lossless = true, .quality = 100, .method = 5})},
      {"lossless_with_alpha_exact", still(true, {.lossless = true, .quality = 50, .method = 3, .exact = true})},
      {"near_lossless", still(false, {.lossless = true, .quality = 75, .method = 4, .near_lossless = 60})},
      {"near_lossless_with_alpha", still(true, {.lossless = true, .quality = 90, .method = 5, .near_lossless = 20})},
      {"lossy", still(false, {.quality = 80})},
      {"lossy_with_lossless_alpha", still(true, {.quality = 80, .method = 0})},
      {"lossy_with_smallest_alpha", still(true, {.quality = 60, .method = 6, .alpha_quality = 50})},
      {"lossy_with_uncompressed_alpha", still(true, {.quality = 80, .alpha_compression = 0})},
      {"animation_of_a_lossless_frame", animation({.lossless = true, .quality = 75, .method = 4})},
      {"animation_of_a_lossy_frame_with_alpha", animation({.quality = 80})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<DecodeCost> cost = decode_cost(c.file);
    ASSERT_TRUE(cost.has_value());
    ASSERT_TRUE(decodable(*cost)) << cost->peak_bytes;
    testing_support::expect_decoded_within_its_cost(c.file, *cost);
  }
}

// A lossy WebP of 1024 x 1024 with its alpha replaced by `alpha_stream` (a lossless image
// stream without its header).
std::string lossy_with_alpha_stream(const std::string& alpha_stream) {
  const std::string lossy = encode_webp(1024, 1024, 4, std::string(1024 * 1024 * 4, '\x80'), {.quality = 50});
  return testing_support::with_chunk_data(lossy, "ALPH", "\x01" + alpha_stream);
}

// A lossless stream of 1024 x 1024 pixels whose entropy image names 65536 groups of
// prefix codes, one for each of its blocks: about 350 KB that libwebp would decode with
// 774 MB of tables allocated (1.3 GB with a colour cache of 11 bits), where one group
// takes 12 KB. So in a lossy image's alpha, and in an animation's first frame.
TEST(WebpPrefixCodeGroups, ManyAreRefusedBeforeTheDecoderAllocatesThem) {
  const std::vector<std::uint16_t> groups = testing_support::groups_counting_up(65536);
  const std::string many = testing_support::stream_naming_groups(1024, 1024, 2, groups);
  const std::string with_cache = testing_support::stream_naming_groups(1024, 1024, 2, groups, 11);
  // The image stream of an alpha chunk starts after the 5 bytes of a lossless header.
  const std::string lossy_alpha = lossy_with_alpha_stream(many.substr(5));
  const std::string first_frame = testing_support::webp_animation(
      1024, 1024,
      {WebpFrame{.width = 1024, .height = 1024, .file = testing_support::webp_of_chunk("VP8L", many)},
       WebpFrame{.width = 16, .height = 16, .rgba = std::string(16 * 16 * 4, '\x40')}});
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"lossless", testing_support::webp_of_chunk("VP8L", many)},
      {"lossless_with_a_colour_cache", testing_support::webp_of_chunk("VP8L", with_cache)},
      {"alpha_of_a_lossy_image", lossy_alpha},
      {"first_frame_of_an_animation", first_frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.file.size(), 600'000u);
    // The file is read whole, and refused for its memory alone.
    const std::optional<DecodeCost> cost = decode_cost(c.file);
    ASSERT_TRUE(cost.has_value());
    EXPECT_GT(cost->peak_bytes, 65536ull * 2954 * 4);
    EXPECT_FALSE(decodable(*cost));
    const ResidentPeakWatch resident;
    EXPECT_EQ(decode_image(c.file), nullptr);
    if (resident.was_reset()) {
      EXPECT_LT(resident.rise(), 16u << 20);
    }
  }
}

// The same with one group: what the decoder then allocates is small, and it decodes.
TEST(WebpPrefixCodeGroups, OneGroupOfTheSameKindsDecodes) {
  const std::string one = testing_support::stream_naming_groups(1024, 1024, 2, std::vector<std::uint16_t>(65536, 0));
  const std::string cases[] = {
      testing_support::webp_of_chunk("VP8L", one),
      lossy_with_alpha_stream(one.substr(5)),
      testing_support::webp_animation(
          1024, 1024, {WebpFrame{.width = 1024, .height = 1024, .file = testing_support::webp_of_chunk("VP8L", one)}}),
  };
  for (const std::string& file : cases) {
    const std::optional<DecodeCost> cost = decode_cost(file);
    ASSERT_TRUE(cost.has_value());
    EXPECT_TRUE(decodable(*cost)) << cost->peak_bytes;
    EXPECT_NE(decode_image(file), nullptr);
  }
}

// Lossless streams that end before their prefix codes, in files whose chunk sizes say so.
TEST(WebpPrefixCodeGroups, StreamsCutBeforeTheirCodesAreNoImage) {
  const std::string lossless = encode_webp(1280, 200, 3, band_pixels(false), {.lossless = true, .quality = 75});
  const std::string lossy = encode_webp(1280, 200, 4, band_pixels(true), {.quality = 80});
  const std::string image_stream = testing_support::chunk_data(lossless, "VP8L");
  const std::string alpha = testing_support::chunk_data(lossy, "ALPH");
  ASSERT_FALSE(image_stream.empty());
  ASSERT_FALSE(alpha.empty());
  ASSERT_EQ(alpha[0] & 3, 1);  // compressed as a lossless stream
  for (const std::string& file : {testing_support::with_chunk_data(lossless, "VP8L", image_stream.substr(0, 40)),
                                  testing_support::with_chunk_data(lossy, "ALPH", alpha.substr(0, 12)),
                                  testing_support::with_chunk_data(lossy, "ALPH", alpha.substr(0, 1))}) {
    EXPECT_TRUE(declared_image_size(file).has_value());
    EXPECT_FALSE(decode_cost(file).has_value());
    EXPECT_EQ(decode_image(file), nullptr);
  }
}

}  // namespace
}  // namespace ostrelo::ocr
