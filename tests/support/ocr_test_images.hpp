// Images and request texts for the OCR tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelo::testing_support {

// Standard Base64 with padding; a line break after every `line_length` characters when
// it is not 0.
std::string base64_encode(std::string_view bytes, std::size_t line_length = 0);

// A complete, valid PNG of the given size, 8-bit grey, every pixel black. Its file stays
// small however large the picture (about 1 KB per megapixel).
std::string black_png(std::uint32_t width, std::uint32_t height);

// The bytes of a committed OCR fixture (tests/fixtures/ocr).
std::string ocr_fixture(std::string_view name);

// The body of an OCR request for these image bytes.
std::string ocr_request_body(std::string_view image, std::size_t line_length = 0);

}  // namespace ostrelo::testing_support
