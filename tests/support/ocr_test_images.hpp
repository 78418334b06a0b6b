// Images and request texts for the OCR tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::testing_support {

// Standard Base64 with padding; a line break after every `line_length` characters when
// it is not 0.
std::string base64_encode(std::string_view bytes, std::size_t line_length = 0);

// A complete, valid PNG of the given size, 8-bit grey, every pixel black. Its file stays
// small however large the picture (about 1 KB per megapixel).
std::string black_png(std::uint32_t width, std::uint32_t height);

// Small complete images of the given size in the other formats a decoder may take, each
// written byte by byte: every pixel black (or the format's zero).
std::string grey_jpeg(std::uint16_t width, std::uint16_t height);  // baseline, one component
std::string lossless_webp(std::uint32_t width, std::uint32_t height);  // VP8L, sides up to 16384
std::string bmp24(std::uint32_t width, std::uint32_t height, bool top_down = false);
std::string netpbm(char kind, std::uint32_t width, std::uint32_t height);  // kind '1' to '6'
std::string pam(std::uint32_t width, std::uint32_t height);
std::string pfm(std::uint32_t width, std::uint32_t height);
std::string sun_raster(std::uint32_t width, std::uint32_t height);  // 8 bits, no colour map
std::string radiance_hdr(std::uint32_t width, std::uint32_t height);  // flat scanlines

// An 8-bit grey TIFF (little endian, one strip, deflate) whose pixels are those of the
// first ImageWidth and ImageLength; `widths` and `heights` are the values of those tags in
// the order they are written (a tag given twice is written twice).
std::string grey_tiff(const std::vector<std::uint32_t>& widths, const std::vector<std::uint32_t>& heights);

// The bytes of a committed OCR fixture (tests/fixtures/ocr).
std::string ocr_fixture(std::string_view name);

// The body of an OCR request for these image bytes.
std::string ocr_request_body(std::string_view image, std::size_t line_length = 0);

}  // namespace ostrelo::testing_support
