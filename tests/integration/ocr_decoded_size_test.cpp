// The 40-megapixel refusal reads an image's size before the decoder sees it, so it holds
// only if it reads the very size the decoder then decodes. For each format the decoder
// takes, a small image drawn here goes through both: the size read must be the decoded
// one, or, for a format the reader does not read, nothing (the image is refused).
#include <gtest/gtest.h>

#include <optional>

#include "ocr/engine.hpp"
#include "ocr/image_size.hpp"
#include "ocr_test_images.hpp"
#include "platform/shared_library.hpp"
#include "test_paths.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

// The decoder of the OCR module, loaded once and kept until the tests end.
const ocr::Backend& decoder() {
  static const auto* library = new platform::SharedLibrary(platform::SharedLibrary::open(OSTRELO_OCR_MODULE));
  static const ocr::Backend* backend =
      reinterpret_cast<ocr::BackendEntry>(library->function(ocr::kBackendEntryName))();
  return *backend;
}

struct FormatCase {
  const char* name;
  std::string bytes;
  bool size_read;  // false: the reader refuses the format
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class DecodedSize : public testing::TestWithParam<FormatCase> {};

TEST_P(DecodedSize, IsTheSizeTheRefusalReads) {
  const FormatCase& c = GetParam();
  const std::unique_ptr<ocr::Image> image = decoder().decode(c.bytes);
  ASSERT_NE(image, nullptr) << "the decoder takes no " << c.name;
  const std::optional<ocr::ImageSize> declared = ocr::declared_image_size(c.bytes);
  if (!c.size_read) {
    EXPECT_FALSE(declared) << declared->width << " x " << declared->height;
    return;
  }
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->width, static_cast<std::uint64_t>(image->cols()));
  EXPECT_EQ(declared->height, static_cast<std::uint64_t>(image->rows()));
}

// Odd sides, different from each other, so that a swapped or padded side shows.
constexpr std::uint32_t kWidth = 37;
constexpr std::uint32_t kHeight = 21;

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodedSize,
    testing::Values(FormatCase{"png", black_png(kWidth, kHeight), true},
                    FormatCase{"jpeg", grey_jpeg(kWidth, kHeight), true},
                    FormatCase{"webp_lossless", lossless_webp(kWidth, kHeight), true},
                    FormatCase{"bmp", bmp24(kWidth, kHeight), true},
                    FormatCase{"bmp_top_down", bmp24(kWidth, kHeight, true), true},
                    FormatCase{"pbm_text", netpbm('1', kWidth, kHeight), true},
                    FormatCase{"pgm_text", netpbm('2', kWidth, kHeight), true},
                    FormatCase{"ppm_text", netpbm('3', kWidth, kHeight), true},
                    FormatCase{"pbm", netpbm('4', kWidth, kHeight), true},
                    FormatCase{"pgm", netpbm('5', kWidth, kHeight), true},
                    FormatCase{"ppm", netpbm('6', kWidth, kHeight), true},
                    FormatCase{"pam", pam(kWidth, kHeight), true},
                    FormatCase{"pfm", pfm(kWidth, kHeight), true},
                    FormatCase{"sun_raster", sun_raster(kWidth, kHeight), true},
                    FormatCase{"radiance_hdr", radiance_hdr(kWidth, kHeight), true},
                    // The decoder takes the first of repeated size tags; TIFF is not read.
                    FormatCase{"tiff", grey_tiff({kWidth}, {kHeight}), false},
                    FormatCase{"tiff_with_repeated_size_tags", grey_tiff({kWidth, 8}, {kHeight, 8}), false}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
