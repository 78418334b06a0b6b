// The reader of a lossless WebP stream up to its prefix codes: the groups it counts as
// libwebp allocates them (every index named, or only those used when the decoder numbers
// them anew), pixels of the entropy image that backward references and the colour cache
// give, and damaged streams, which it refuses where libwebp refuses them.
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ocr/image.hpp"
#include "ocr/webp_lossless_header.hpp"
#include "ocr_test_images.hpp"
#include "webp_lossless_writer.hpp"

namespace ostrelo::ocr {
namespace {

using testing_support::Codeword;
using testing_support::groups_zero_but;
using testing_support::LosslessBits;
using testing_support::stream_naming_groups;
using testing_support::webp_of_chunk;

// Whether libwebp itself decodes the file.
bool libwebp_decodes(const std::string& file) {
  int width = 0;
  int height = 0;
  std::uint8_t* pixels =
      WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), &width, &height);
  WebPFree(pixels);
  return pixels != nullptr;
}

// Lengths of an alphabet of `symbols`: 0 but for the symbols given.
std::vector<int> lengths_of(int symbols, std::initializer_list<std::pair<int, int>> given) {
  std::vector<int> lengths(static_cast<std::size_t>(symbols), 0);
  for (const auto& [symbol, length] : given) lengths[static_cast<std::size_t>(symbol)] = length;
  return lengths;
}

// The five codes of a group whose pixels are opaque black and take no bits.
void black_group(LosslessBits& bits) {
  for (const std::uint32_t symbol : {0u, 0u, 0u, 255u, 0u}) bits.one_symbol_code(symbol);
}

// A stream of `width` x `height` whose entropy image (blocks of 4 x 4) `write_entropy_image`
// writes whole (its colour cache, codes and pixels); the codes of `named` groups follow,
// each of one symbol.
template <typename Write>
std::string with_entropy_image(std::uint32_t width, std::uint32_t height, Write write_entropy_image,
                               std::uint32_t named = 1) {
  LosslessBits bits;
  bits.header(width, height);
  bits.put(0, 1);  // no transform
  bits.colour_cache(0);
  bits.put(1, 1);  // an entropy image
  bits.put(0, 3);  // of 4 x 4 blocks
  write_entropy_image(bits);
  for (std::uint32_t group = 0; group < named; ++group) black_group(bits);
  return bits.bytes();
}

// An entropy image's codes for red, blue, alpha (one symbol, 0) and distances (one
// symbol, `distance`), after its colour cache and green code.
void one_symbol_codes(LosslessBits& bits, std::uint32_t distance = 0) {
  for (int i = 0; i < 3; ++i) bits.one_symbol_code(0);
  bits.one_symbol_code(distance);
}

struct GroupsCase {
  const char* name;
  std::string stream;
  std::uint32_t groups;
  std::uint32_t named;
  bool renumbered;
};

void PrintTo(const GroupsCase& c, std::ostream* os) { *os << c.name; }

class LosslessGroups : public ::testing::TestWithParam<GroupsCase> {};

// Each stream is valid: libwebp decodes it, holding at its peak what the estimate says,
// within twice that.
TEST_P(LosslessGroups, AreCountedAsTheDecoderAllocatesThem) {
  const GroupsCase& c = GetParam();
  const std::optional<LosslessCodeLayout> layout = read_lossless_image_layout(c.stream);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->prefix_code_groups, c.groups);
  EXPECT_EQ(layout->named_groups, c.named);
  EXPECT_EQ(layout->groups_renumbered, c.renumbered);

  const std::string file = webp_of_chunk("VP8L", c.stream);
  const std::optional<DecodeCost> cost = decode_cost(file);
  ASSERT_TRUE(cost.has_value());
  ASSERT_TRUE(decodable(*cost)) << cost->peak_bytes;
  testing_support::expect_decoded_within_its_cost(file, *cost);
}

// A stream whose entropy image has two blocks: the first a literal of group 5, the second
// what `write_second` writes with the green code; the codes of 6 groups follow.
template <typename WriteSecond>
std::string two_blocks(int green_symbols, std::initializer_list<std::pair<int, int>> green_lengths,
                       WriteSecond write_second, int cache_bits = 0, std::uint32_t distance = 0) {
  return with_entropy_image(
      8, 4,
      [&](LosslessBits& bits) {
        bits.colour_cache(cache_bits);
        const std::vector<Codeword> green = bits.code_of_lengths(lengths_of(green_symbols, green_lengths));
        one_symbol_codes(bits, distance);
        bits.put_symbol(green, 5);
        write_second(bits, green);
      },
      6);
}

// The colour cache's index of an entropy pixel of group `group` (green; red, blue and
// alpha 0) in a cache of `bits` bits.
int cache_key(std::uint32_t group, int bits) { return static_cast<int>((0x1e35a7bdu * (group << 8)) >> (32 - bits)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LosslessGroups,
    ::testing::Values(
        GroupsCase{"one_group", stream_naming_groups(64, 64, 2, std::vector<std::uint16_t>(256, 0)), 1, 1, false},
        // Every index up to the highest named is allocated, up to 1000.
        GroupsCase{"a_thousand_named_two_used", stream_naming_groups(256, 256, 2, groups_zero_but(4096, 77, 999)), 1000,
                   1000, false},
        // Beyond 1000 named, only those used.
        GroupsCase{"a_thousand_and_one_named_two_used",
                   stream_naming_groups(256, 256, 2, groups_zero_but(4096, 77, 1000)), 2, 1001, true},
        GroupsCase{"sixty_thousand_named_two_used",
                   stream_naming_groups(256, 256, 2, groups_zero_but(4096, 4095, 60000)), 2, 60001, true},
        // And so when more are named than the image has pixels (4 x 4 here).
        GroupsCase{"more_named_than_pixels", stream_naming_groups(4, 4, 2, {500}), 1, 501, true},
        // Blocks of 512 x 512 pixels: one entropy pixel for a whole 300 x 200 image.
        GroupsCase{"largest_blocks", stream_naming_groups(300, 200, 9, {3}), 4, 4, false},
        // The second block copies the first (distance symbol 1: the pixel before).
        GroupsCase{"group_of_a_backward_reference",
                   two_blocks(
                       280, {{5, 1}, {256, 1}},
                       [](LosslessBits& bits, const auto& green) { bits.put_symbol(green, 256); }, 0, 1),
                   6, 6, false},
        // The second block is the first's colour from the colour cache.
        GroupsCase{"group_of_the_colour_cache",
                   two_blocks(
                       280 + 2, {{5, 1}, {280 + cache_key(5, 1), 1}},
                       [](LosslessBits& bits, const auto& green) { bits.put_symbol(green, 280 + cache_key(5, 1)); }, 1),
                   6, 6, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The main image's colour cache makes every group's tables larger: 11 bits, about 20 KB a
// group instead of 12 KB.
TEST(LosslessLayout, TellsTheMainImagesColourCache) {
  const std::vector<std::uint16_t> groups = groups_zero_but(256, 0, 9);
  const auto without = read_lossless_image_layout(stream_naming_groups(64, 64, 2, groups));
  const auto with = read_lossless_image_layout(stream_naming_groups(64, 64, 2, groups, 11));
  ASSERT_TRUE(without.has_value());
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(without->colour_cache_bits, 0);
  EXPECT_EQ(with->colour_cache_bits, 11);
  EXPECT_EQ(with->prefix_code_groups, 10u);
  EXPECT_GT(lossless_code_bytes(*with) - lossless_code_bytes(*without), 10u * 8000);
}

TEST(LosslessLayout, IsNotReadForMoreThanFortyMegapixels) {
  const auto stream = [](std::uint32_t width, std::uint32_t height) {
    LosslessBits bits;
    bits.header(width, height);
    bits.put(0, 1);
    bits.colour_cache(0);
    bits.put(0, 1);
    return bits.bytes();
  };
  EXPECT_TRUE(read_lossless_image_layout(stream(8000, 5000)).has_value());
  EXPECT_FALSE(read_lossless_image_layout(stream(8000, 5001)).has_value());
  EXPECT_FALSE(read_lossless_image_layout(stream(16384, 16384)).has_value());
  EXPECT_FALSE(read_lossless_alpha_layout("", 16384, 16384).has_value());
}

struct DamagedCase {
  const char* name;
  std::string stream;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedLosslessStream : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedLosslessStream, IsRefusedAsLibwebpRefusesIt) {
  const std::string file = webp_of_chunk("VP8L", GetParam().stream);
  EXPECT_FALSE(libwebp_decodes(file));
  EXPECT_FALSE(read_lossless_image_layout(GetParam().stream).has_value());
  EXPECT_FALSE(decode_cost(file).has_value());
  EXPECT_EQ(decode_image(file), nullptr);
}

const std::string kManyGroups = stream_naming_groups(256, 256, 2, groups_zero_but(4096, 100, 1500));

// The header of a 64 x 64 stream, then what `write` writes.
template <typename Write>
std::string after_a_header(Write write) {
  LosslessBits bits;
  bits.header(64, 64);
  write(bits);
  return bits.bytes();
}

// The same stream with version 1 in its header (the top three bits of its fifth byte).
std::string with_version_1(std::string stream) {
  stream[4] = static_cast<char>(stream[4] | 0x20);
  return stream;
}

// A 64 x 64 stream whose entropy image's green code has these lengths, and nothing after.
std::string entropy_green_code(const std::vector<int>& lengths) {
  return with_entropy_image(64, 64, [&](LosslessBits& bits) {
    bits.colour_cache(0);
    bits.code_of_lengths(lengths);
  });
}

// A green alphabet (280 symbols) whose first `count` have 8 bits.
std::vector<int> eight_bit_lengths(int count) {
  std::vector<int> lengths(280, 0);
  std::fill_n(lengths.begin(), count, 8);
  return lengths;
}

// The start of a coded green code of the entropy image whose code-length code holds the
// repeat codes 17 and 18 alone (1 bit each): its lengths can only be runs of zeros.
void zeros_only_green_code(LosslessBits& bits) {
  bits.colour_cache(0);
  bits.put(0, 1);  // not simple
  bits.put(0, 4);  // 4 code-length code lengths given: of 17, 18, 0 and 1
  for (const std::uint32_t length : {1u, 1u, 0u, 0u}) bits.put(length, 3);
}

// Three runs of 138 zeros: the third passes the alphabet's 280 symbols.
std::string code_lengths_repeated_past_the_alphabet() {
  return with_entropy_image(64, 64, [](LosslessBits& bits) {
    zeros_only_green_code(bits);
    bits.put(0, 1);  // lengths up to the last symbol
    for (int run = 0; run < 3; ++run) {
      bits.put(1, 1);  // 18: 11 zeros and 7 bits more
      bits.put(127, 7);
    }
  });
}

std::string more_code_lengths_than_symbols() {
  return with_entropy_image(64, 64, [](LosslessBits& bits) {
    zeros_only_green_code(bits);
    bits.put(1, 1);  // a count of lengths given in 2 + 2 * 4 bits
    bits.put(4, 3);
    bits.put(281, 10);  // 2 + 281
  });
}

// The first block refers back to a pixel before the image.
std::string backward_reference_before_the_first_pixel() {
  return with_entropy_image(64, 64, [](LosslessBits& bits) {
    bits.colour_cache(0);
    const auto green = bits.code_of_lengths(lengths_of(280, {{0, 1}, {256, 1}}));
    one_symbol_codes(bits);
    bits.put_symbol(green, 256);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedLosslessStream,
    ::testing::Values(
        DamagedCase{"signature_wrong", "\x2e" + kManyGroups.substr(1)},
        DamagedCase{"version_1", with_version_1(kManyGroups)},
        DamagedCase{"a_transform_twice", after_a_header([](LosslessBits& bits) {
                      for (int i = 0; i < 2; ++i) {
                        bits.put(1, 1);
                        bits.put(2, 2);  // subtract green
                      }
                      bits.put(0, 1);
                      bits.colour_cache(0);
                      bits.put(0, 1);
                      black_group(bits);
                    })},
        DamagedCase{"colour_cache_of_12_bits", after_a_header([](LosslessBits& bits) {
                      bits.put(0, 1);
                      bits.colour_cache(12);
                      bits.put(0, 1);
                      black_group(bits);
                    })},
        // Codes of the entropy image that the decoder refuses to build or to read.
        DamagedCase{"incomplete_code", entropy_green_code(eight_bit_lengths(255))},
        DamagedCase{"over_subscribed_code", entropy_green_code(eight_bit_lengths(257))},
        DamagedCase{"code_of_no_symbol", entropy_green_code(eight_bit_lengths(0))},
        DamagedCase{"code_lengths_repeated_past_the_alphabet", code_lengths_repeated_past_the_alphabet()},
        DamagedCase{"more_code_lengths_than_symbols", more_code_lengths_than_symbols()},
        DamagedCase{"backward_reference_before_the_first_pixel", backward_reference_before_the_first_pixel()},
        // A copy of two pixels where one is left (a length code of 2).
        DamagedCase{"backward_reference_past_the_last_pixel",
                    two_blocks(
                        280, {{5, 1}, {257, 1}},
                        [](LosslessBits& bits, const auto& green) { bits.put_symbol(green, 257); }, 0, 1)},
        DamagedCase{"cut_in_its_header", kManyGroups.substr(0, 3)},
        DamagedCase{"cut_in_a_transforms_subimage", after_a_header([](LosslessBits& bits) {
                      bits.put(1, 1);
                      bits.put(0, 2);  // predictor
                      bits.put(0, 3);  // of 4 x 4 blocks
                      bits.colour_cache(0);
                      bits.code_of_lengths(eight_bit_lengths(256));
                    })},
        DamagedCase{"cut_in_the_entropy_images_codes", kManyGroups.substr(0, 40)},
        DamagedCase{"cut_in_the_entropy_image", kManyGroups.substr(0, 5000)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo::ocr
