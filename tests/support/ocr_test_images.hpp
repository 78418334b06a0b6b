// Images and request texts for the OCR tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/image.hpp"

namespace ostrelo::testing_support {

// Standard Base64 with padding; a line break after every `line_length` characters when
// it is not 0.
std::string base64_encode(std::string_view bytes, std::size_t line_length = 0);

// A complete, valid PNG of the given size, 8-bit grey, every pixel black. Its file stays
// small however large the picture (about 1 KB per megapixel).
std::string black_png(std::uint32_t width, std::uint32_t height);

// A PNG of that size and sample layout (bit depth, colour type as the PNG header gives
// them), interlaced or not, every sample 0, whose compressed data inflate to
// `extra_bytes` more than its rows. Made in pieces: the test never holds the rows.
std::string zero_png(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type, bool interlaced,
                     std::uint64_t extra_bytes = 0);

// A valid PNG of one grey pixel whose compressed data hold `empty_blocks` empty blocks
// (of fixed codes, 10 bits each) before the one that holds the row.
std::string png_with_empty_blocks(std::uint64_t empty_blocks);

// A JPEG of 8 x 8 grey pixels of one shade, whose one scan (of a few bytes) is repeated
// to make `scans` scans: a decoder decodes each again, over the same block.
std::string jpeg_with_scans(int scans);

// The JPEG file cut into its segments: each from its marker up to the next marker,
// a scan with its data.
std::vector<std::string> jpeg_segments(const std::string& jpeg);

// An image file of that format ("png", "bmp", "jpg", "hdr", "pgm", "ppm", "webp" lossy at
// quality 90, "webp_lossless") holding `pixels`: width x height pixels of `channels` bytes
// each (1 grey, 2 grey and alpha, 3 red, green, blue, 4 with alpha; "pgm" takes 1, "ppm" 3,
// the WebP formats 3 or 4), rows packed. "png" with `sixteen_bits` writes 16-bit samples,
// each byte repeated.
std::string encode_image(std::string_view format, int width, int height, int channels,
                         std::string_view pixels, bool sixteen_bits = false);

// A complete, valid lossless WebP of the given size (each side 1 to 16384), every pixel
// opaque black, in a few dozen bytes whatever the size: its prefix codes have one symbol
// each, so that a pixel takes no bits.
std::string black_webp(std::uint32_t width, std::uint32_t height);

// How libwebp's encoder writes a still WebP, in the terms of its advanced interface.
struct WebpEncoding {
  bool lossless = false;
  float quality = 75;  // for lossless coding, how hard the encoder tries
  int method = 4;      // 0 (fast) to 6 (small)
  int near_lossless = 100;  // below 100, lossless coding that moves colours a little
  int alpha_compression = 1;  // 1: a lossy image's alpha as a lossless stream
  int alpha_quality = 100;
  bool exact = false;  // keep the colours under transparent pixels
};

// A still WebP of `pixels` (3 or 4 bytes a pixel, as encode_image takes them) written
// with those settings.
std::string encode_webp(int width, int height, int channels, std::string_view pixels, const WebpEncoding& encoding);

// One frame of an animated WebP: `rgba` holds width x height pixels of red, green, blue
// and alpha; x and y (even numbers) place it on the canvas. A frame with `file` takes that
// still WebP as it is instead (of width x height).
struct WebpFrame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::string rgba{};
  bool lossless = true;
  std::string file{};
};

// An animated WebP of `frames` on a canvas of that size whose background colour is
// declared opaque white; each frame replaces the canvas under it (no blending, no disposal).
std::string webp_animation(int canvas_width, int canvas_height, const std::vector<WebpFrame>& frames);

// Decodes `file` with its cost known and checks that the cost's memory covers what the
// decoder holds at its peak on the heap, and is within twice that and 64 KiB (the
// decoder's fixed structures), where the heap can be watched (the address sanitizer's
// build); elsewhere only that it decodes.
void expect_decoded_within_its_cost(const std::string& file, const ocr::DecodeCost& cost);

// A committed OCR fixture (tests/fixtures/ocr) encoded anew as WebP: lossy at quality 80,
// which is what a browser's canvas writes by default, or lossless.
std::string webp_of_fixture(std::string_view name, bool lossless);

// width x height pixels of `channels` bytes, every byte the next of a simple pattern.
std::string patterned_pixels(int width, int height, int channels);

// A decoded image of that size, every pixel black.
std::shared_ptr<const ocr::Image> blank_image(int cols, int rows);

// The bytes of a committed OCR fixture (tests/fixtures/ocr).
std::string ocr_fixture(std::string_view name);

// The body of an OCR request for these image bytes.
std::string ocr_request_body(std::string_view image, std::size_t line_length = 0);

}  // namespace ostrelo::testing_support
