/*
 * Builds image files, decoded images and request bodies in memory for the OCR tests. Ordinary
 * pictures go through stb's writer or libwebp, while PNGs that need a special layout or compressed
 * stream are put together here from chunks, with zlib supplying the deflating and the checksums.
 * The JPEG helpers start from a finished file, cut it at its markers and repeat its scan. The
 * files come back as strings of bytes, which can be wrapped in Base64 and JSON as a request, or
 * given to the decoder to compare its heap peak with the cost stated for it.
 */
#include "ocr_test_images.hpp"

#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "memory_watch.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "webp_lossless_writer.hpp"

namespace ostrelo::testing_support {
namespace {

// Takes the top byte first, as PNG lengths, sizes and checksums need: 258 becomes 00 00 01 02.
void append_big_endian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Writes length, type, data and checksum. The length counts the data alone, while the CRC covers
// type and data together, which is why the two are joined first. An empty IEND thus takes 4 + 4 +
// 0 + 4 = 12 bytes.
void append_chunk(std::string& png, std::string_view type, std::string_view data) {
  append_big_endian(png, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type) + std::string(data);
  png += typed;
  append_big_endian(png, static_cast<std::uint32_t>(crc32(
                             0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A PNG of the given size and sample layout (bit depth, colour type) whose image data are
// `rows`: each row its filter byte, then its samples.
std::string png_file(std::uint32_t width, std::uint32_t height, char bit_depth, char colour_type,
                     const std::string& rows, int level) {
  std::string header;
  append_big_endian(header, width);
  append_big_endian(header, height);
  header += bit_depth;
  header += colour_type;
  // The length is given because the literal consists of NUL bytes, at the first of which a plain
  // conversion would stop. It brings the header to the 13 bytes that IHDR must have.
  header += std::string("\0\0\0", 3);  // deflate, adaptive filtering, no interlacing
  // compressBound gives the most that the packed rows can take; compress2 then overwrites
  // packed_size with the length really used, and the resize below cuts off the rest.
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), level) != Z_OK) {
    throw std::runtime_error("cannot compress the PNG rows");
  }
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", "");
  return png;
}

// Deflates what `feed` gives, piece by piece, into a zlib stream.
template <typename Feed>
std::string deflate_pieces(Feed feed) {
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit");
  std::string out;
  std::string piece;
  char buffer[1 << 16];
  for (bool last = false; !last;) {
    last = !feed(piece);
    stream.next_in = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_in = static_cast<uInt>(piece.size());
    // A full buffer means that deflate may have more to give, so it is called again with the same
    // input until it leaves room. Only then is the whole piece consumed and free to be refilled,
    // since next_in points into it.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// Gives the 13 bytes of IHDR without checking them, so a caller can pair any size and layout with
// a stream made separately.
std::string png_header(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type, bool interlaced) {
  std::string header;
  append_big_endian(header, width);
  append_big_endian(header, height);
  header += static_cast<char>(bit_depth);
  header += static_cast<char>(colour_type);
  header += std::string("\0\0", 2);
  header += static_cast<char>(interlaced ? 1 : 0);
  return header;
}

// Wraps a zlib stream that is already made, where png_file compresses the rows itself. Nothing
// ties the stream to the header, which lets zero_png add surplus bytes and png_with_empty_blocks
// write its own blocks.
std::string png_of(const std::string& header, const std::string& packed) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", "");
  return png;
}

// The callback through which stb's writers hand over their output. It may be called many times for
// one image, so it appends; `context` is the string that encode_image passes.
void append_to(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A PNG of 16-bit samples: stb's writer has none.
std::string png16(int width, int height, int channels, std::string_view pixels) {
  // Indexed by the number of channels: 1 is grey (0), 2 grey with alpha (4), 3 colour (2), 4
  // colour with alpha (6). Entry 0 only fills the gap.
  static constexpr char kColourType[] = {0, 0, 4, 2, 6};
  std::string rows;
  for (int y = 0; y < height; ++y) {
    // The filter byte that starts each row: type 0, samples stored as they are.
    rows += '\0';
    for (int i = 0; i < width * channels; ++i) {
      const char sample = pixels[static_cast<std::size_t>(y) * width * channels + i];
      // Writing the byte twice multiplies it by 257, which maps the 8-bit range exactly onto the
      // 16-bit one: 0x80 becomes 0x8080 and 255 becomes 65535. Both halves being equal, byte order
      // does not matter.
      rows += sample;
      rows += sample;
    }
  }
  return png_file(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 16, kColourType[channels],
                  rows, Z_BEST_SPEED);
}

// A still WebP of 3 (red, green, blue) or 4 (and alpha) bytes a pixel, written by
// libwebp's encoder with its simple interface.
std::string webp_still(int width, int height, int channels, std::string_view pixels, bool lossless,
                       float quality) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(pixels.data());
  const int stride = width * channels;
  std::uint8_t* encoded = nullptr;
  std::size_t size = 0;
  if (channels == 3) {
    size = lossless ? WebPEncodeLosslessRGB(data, width, height, stride, &encoded)
                    : WebPEncodeRGB(data, width, height, stride, quality, &encoded);
  } else if (channels == 4) {
    size = lossless ? WebPEncodeLosslessRGBA(data, width, height, stride, &encoded)
                    : WebPEncodeRGBA(data, width, height, stride, quality, &encoded);
  } else {
    throw std::invalid_argument("a WebP test image takes 3 or 4 bytes a pixel");
  }
  // The simple interface reports failure as a size of 0. On success libwebp has allocated the
  // buffer, so it is copied and given back through WebPFree.
  if (size == 0) throw std::runtime_error("the WebP test image could not be written");
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  return out;
}

// The picture itself lives on the caller's stack; this releases only the pixel buffers that
// libwebp hung on it, also when an exception leaves the function.
struct PictureFree {
  void operator()(WebPPicture* picture) const noexcept { WebPPictureFree(picture); }
};

// Likewise releases the writer's output buffer and not the writer, so the bytes must be copied out
// before the owner goes.
struct WriterClear {
  void operator()(WebPMemoryWriter* writer) const noexcept { WebPMemoryWriterClear(writer); }
};

struct MuxDelete {
  void operator()(WebPMux* mux) const noexcept { WebPMuxDelete(mux); }
};

}  // namespace

std::string black_webp(std::uint32_t width, std::uint32_t height) {
  LosslessBits bits;
  bits.header(width, height);
  bits.put(0, 1);  // no transform
  bits.put(0, 1);  // no colour cache
  bits.put(0, 1);  // one group of prefix codes for the whole image
  // Its five codes (green, red, blue, alpha, distance), each a "simple" code of one symbol.
  for (const std::uint32_t symbol : {0u, 0u, 0u, 255u, 0u}) bits.one_symbol_code(symbol);
  return webp_of_chunk("VP8L", bits.bytes() + std::string(4, '\0'));
}

// Goes through configuration, picture and memory writer in turn: the settings are checked before
// any pixels are imported, and the writer is attached before encoding starts.
std::string encode_webp(int width, int height, int channels, std::string_view pixels, const WebpEncoding& encoding) {
  if (channels != 3 && channels != 4) throw std::invalid_argument("a WebP test image takes 3 or 4 bytes a pixel");
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw std::runtime_error("libwebp's encoder is not the version built against");
  config.lossless = encoding.lossless ? 1 : 0;
  config.quality = encoding.quality;
  config.method = encoding.method;
  config.near_lossless = encoding.near_lossless;
  config.alpha_compression = encoding.alpha_compression;
  config.alpha_quality = encoding.alpha_quality;
  config.exact = encoding.exact ? 1 : 0;
  if (!WebPValidateConfig(&config)) throw std::invalid_argument("libwebp's encoder refuses these settings");
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw std::runtime_error("libwebp's encoder is not the version built against");
  picture.width = width;
  picture.height = height;
  // Has to be set before the import, which then keeps the pixels as ARGB. Otherwise they would be
  // converted to YUV, which loses colour even before lossless coding begins.
  picture.use_argb = 1;
  const std::unique_ptr<WebPPicture, PictureFree> picture_owner(&picture);
  const auto* data = reinterpret_cast<const std::uint8_t*>(pixels.data());
  const bool imported = channels == 3 ? WebPPictureImportRGB(&picture, data, width * 3)
                                      : WebPPictureImportRGBA(&picture, data, width * 4);
  if (!imported) throw std::bad_alloc();
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  const std::unique_ptr<WebPMemoryWriter, WriterClear> writer_owner(&writer);
  // WebPMemoryWrite finds its buffer through custom_ptr, so the two are set together.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) throw std::runtime_error("the WebP test image could not be written");
  return std::string(reinterpret_cast<const char*>(writer.mem), writer.size);
}

// Sets up the canvas, adds the frames in the order given, then assembles the file. Each frame is a
// complete still WebP, encoded here from `rgba` when `file` is empty. The frame's width and height
// serve only that encoding; for a given file the size comes from its own bitstream.
std::string webp_animation(int canvas_width, int canvas_height, const std::vector<WebpFrame>& frames) {
  const std::unique_ptr<WebPMux, MuxDelete> mux(WebPMuxNew());
  if (!mux) throw std::bad_alloc();
  WebPMuxAnimParams animation{};
  animation.bgcolor = 0xFFFFFFFF;
  animation.loop_count = 0;
  if (WebPMuxSetAnimationParams(mux.get(), &animation) != WEBP_MUX_OK ||
      WebPMuxSetCanvasSize(mux.get(), canvas_width, canvas_height) != WEBP_MUX_OK) {
    throw std::runtime_error("the WebP animation's canvas could not be set");
  }
  for (const WebpFrame& frame : frames) {
    const std::string still =
        frame.file.empty() ? webp_still(frame.width, frame.height, 4, frame.rgba, frame.lossless, 90) : frame.file;
    WebPMuxFrameInfo info{};
    info.bitstream.bytes = reinterpret_cast<const std::uint8_t*>(still.data());
    info.bitstream.size = still.size();
    info.x_offset = frame.x;
    info.y_offset = frame.y;
    info.duration = 100;
    info.id = WEBP_CHUNK_ANMF;
    info.dispose_method = WEBP_MUX_DISPOSE_NONE;
    info.blend_method = WEBP_MUX_NO_BLEND;
    // The 1 asks the mux to copy the bitstream. Without the copy it would keep a pointer into
    // `still`, which is gone after this turn of the loop, while assembling happens after the last
    // one.
    if (WebPMuxPushFrame(mux.get(), &info, 1) != WEBP_MUX_OK) {
      throw std::runtime_error("a frame could not be added to the WebP animation");
    }
  }
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
    throw std::runtime_error("the WebP animation could not be assembled");
  }
  std::string out(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  return out;
}

void expect_decoded_within_its_cost(const std::string& file, const ocr::DecodeCost& cost) {
  if (!HeapWatch::available()) {
    EXPECT_NE(ocr::decode_image(file, cost), nullptr);
    return;
  }
  std::int64_t peak = 0;
  {
    // The watch is confined to this block so that the checks and their messages below are not
    // counted. The peak includes the decoded image as well as the decoder's working memory.
    HeapWatch watch;
    EXPECT_NE(ocr::decode_image(file, cost), nullptr);
    peak = HeapWatch::peak();
  }
  const auto held = static_cast<std::uint64_t>(peak);
  EXPECT_GE(cost.peak_bytes, held);
  // With a peak of 1000000 bytes, the stated cost must lie between 1000000 and 2 * 1000000 + 65536
  // = 2065536. The fixed part keeps small images, where the decoder's own structures outweigh the
  // pixels, from failing the upper bound.
  EXPECT_LE(cost.peak_bytes, 2 * held + (64 << 10)) << "the decoder held " << held;
}

std::string webp_of_fixture(std::string_view name, bool lossless) {
  const auto image = ocr::decode_image(ocr_fixture(name));
  if (!image) throw std::runtime_error("the fixture is no image: " + std::string(name));
  // webp_still reads rows of cols * 3 bytes, so this relies on the decoded image having three
  // bytes a pixel and no padding between rows.
  const std::string_view pixels(reinterpret_cast<const char*>(image->pixels()), image->stride() * image->rows());
  return webp_still(image->cols(), image->rows(), 3, pixels, lossless, 80);
}

std::string encode_image(std::string_view format, int width, int height, int channels,
                         std::string_view pixels, bool sixteen_bits) {
  // The writers take a bare pointer and trust the dimensions, so a short buffer would be read past
  // its end. The cast makes the product size_t, not int.
  if (pixels.size() != static_cast<std::size_t>(width) * height * channels) {
    throw std::invalid_argument("the pixels do not fill the image");
  }
  std::string out;
  const void* data = pixels.data();
  // Stays 1 for the formats that do not go through stb; stb's functions return 0 on failure, which
  // is caught at the end.
  int written = 1;
  // Tested before plain "png", which would otherwise take this case too. The other formats ignore
  // `sixteen_bits`.
  if (format == "png" && sixteen_bits) {
    out = png16(width, height, channels, pixels);
  } else if (format == "png") {
    written = stbi_write_png_to_func(append_to, &out, width, height, channels, data, width * channels);
  } else if (format == "bmp") {
    written = stbi_write_bmp_to_func(append_to, &out, width, height, channels, data);
  } else if (format == "jpg") {
    written = stbi_write_jpg_to_func(append_to, &out, width, height, channels, data, 90);
  } else if (format == "hdr") {
    std::vector<float> linear(pixels.size());
    // HDR holds floating-point samples, so 0 to 255 becomes 0.0 to 1.0. Without the cast to
    // unsigned, bytes above 127 could come out negative.
    for (std::size_t i = 0; i < pixels.size(); ++i) linear[i] = static_cast<unsigned char>(pixels[i]) / 255.0f;
    written = stbi_write_hdr_to_func(append_to, &out, width, height, channels, linear.data());
  } else if (format == "webp" || format == "webp_lossless") {
    out = webp_still(width, height, channels, pixels, format == "webp_lossless", 90);
  } else if ((format == "pgm" && channels == 1) || (format == "ppm" && channels == 3)) {
    out = std::string(format == "pgm" ? "P5" : "P6") + "\n# test image\n" + std::to_string(width) + " " +
          std::to_string(height) + "\n255\n" + std::string(pixels);
  } else {
    throw std::invalid_argument("no such test image format: " + std::string(format));
  }
  if (written == 0) throw std::runtime_error("the test image could not be written");
  return out;
}

// Works out how many bytes the rows take before compression, adds the extra ones and deflates that
// many zeros. `colour_type` must be one that PNG defines (0, 2, 3, 4 or 6), as it indexes the
// table of samples per pixel.
std::string zero_png(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type, bool interlaced,
                     std::uint64_t extra_bytes) {
  static constexpr int kSamples[] = {1, 0, 3, 1, 2, 0, 4};
  const auto row_bytes = [&](std::uint64_t pixels) {
    // Bits are rounded up to whole bytes and the filter byte is added: 10 grey pixels of 1 bit
    // give (10 + 7) / 8 + 1 = 3.
    return (pixels * kSamples[colour_type] * bit_depth + 7) / 8 + 1;
  };
  std::uint64_t total = 0;
  if (!interlaced) {
    total = row_bytes(width) * height;
  } else {
    // The seven passes of Adam7 interlacing: each takes the pixels from its start column and row
    // onwards, at its own steps, and is stored as a small image with filter bytes of its own.
    static constexpr int kStartX[] = {0, 4, 0, 2, 0, 1, 0};
    static constexpr int kStartY[] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr int kStepX[] = {8, 8, 4, 4, 2, 2, 1};
    static constexpr int kStepY[] = {8, 8, 8, 4, 4, 2, 2};
    for (int pass = 0; pass < 7; ++pass) {
      // A pass without columns or rows is absent from the data. Counted, it would still add filter
      // bytes: at width 4 the second pass, starting at column 4, has no pixels, yet row_bytes(0)
      // is 1.
      if (width <= static_cast<std::uint32_t>(kStartX[pass]) || height <= static_cast<std::uint32_t>(kStartY[pass])) {
        continue;
      }
      // Rounds up, since a step cut short by the edge still holds a pixel: in the first pass a
      // width of 9 gives (9 + 7) / 8 = 2, columns 0 and 8.
      const std::uint64_t across = (width - kStartX[pass] + kStepX[pass] - 1) / kStepX[pass];
      const std::uint64_t down = (height - kStartY[pass] + kStepY[pass] - 1) / kStepY[pass];
      total += row_bytes(across) * down;
    }
  }
  total += extra_bytes;
  // Filter type 0 and zero samples: every byte of the rows is 0.
  std::uint64_t left = total;
  const std::string packed = deflate_pieces([&](std::string& piece) {
    // At most 1 MiB at a time: a total of 2500000 goes out as 1048576, 1048576 and 402848 bytes,
    // and the last returns false.
    piece.assign(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)), '\0');
    left -= piece.size();
    return left > 0;
  });
  return png_of(png_header(width, height, bit_depth, colour_type, interlaced), packed);
}

// Writes the deflate stream by hand, since zlib's compressor would not produce such a run of empty
// blocks. After the two bytes of the zlib header come the empty blocks, a stored block with the
// row, and the checksum.
std::string png_with_empty_blocks(std::uint64_t empty_blocks) {
  std::string packed("\x78\x01", 2);
  std::uint32_t bits = 0;
  int held = 0;
  // Deflate fills each byte from its lowest bit up, so bits collect in `bits` and a byte goes out
  // after every eighth. What remains in `held` carries over, as blocks need not start on a byte:
  // four empty blocks make 40 bits, or 5 bytes.
  const auto put = [&](std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      bits |= ((value >> i) & 1u) << held;
      if (++held == 8) {
        packed += static_cast<char>(bits);
        bits = 0;
        held = 0;
      }
    }
  };
  for (std::uint64_t i = 0; i < empty_blocks; ++i) {
    put(0, 1);  // not the last
    put(1, 2);  // fixed codes
    put(0, 7);  // the end of the block
  }
  put(1, 1);  // the last block, stored
  put(0, 2);
  // A stored block's length starts on a byte boundary, so the unfinished byte goes out with its
  // upper bits zero.
  if (held > 0) packed += static_cast<char>(bits);
  const std::string row("\0\0", 2);  // filter type 0, one black pixel
  // The length 2, low byte first, then its complement, which a decoder checks against it.
  packed += std::string("\x02\x00\xfd\xff", 4) + row;
  // The zlib stream ends with the Adler-32 of the uncompressed bytes, high byte first; for two
  // zero bytes it is 00 02 00 01.
  append_big_endian(packed, static_cast<std::uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(row.data()), 2)));
  return png_of(png_header(1, 1, 8, 0, false), packed);
}

std::vector<std::string> jpeg_segments(const std::string& jpeg) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // Starts past the two bytes of the opening marker, so that marker becomes the first segment when
  // the next one follows directly.
  for (std::size_t at = 2; at + 1 < jpeg.size(); ++at) {
    const auto next = static_cast<unsigned char>(jpeg[at + 1]);
    // Inside scan data FF 00 stands for a plain FF byte, and D0 to D7 are restart markers that
    // belong to the scan; a second FF is fill before a marker. None of them begins a segment.
    if (jpeg[at] == '\xff' && next != 0 && next != 0xFF && (next < 0xD0 || next > 0xD7)) {
      segments.push_back(jpeg.substr(start, at - start));
      start = at;
    }
  }
  segments.push_back(jpeg.substr(start));
  return segments;
}

std::string jpeg_with_scans(int scans) {
  const std::vector<std::string> segments = jpeg_segments(encode_image("jpg", 8, 8, 1, std::string(64, '\x80')));
  std::string out;
  for (const std::string& segment : segments) {
    // DA marks the start of a scan. The closing marker is a segment of its own, so with 3 scans
    // the scan comes out three times in a row and the file still ends once.
    const bool scan = segment.size() > 1 && segment[1] == '\xda';
    for (int i = 0; i < (scan ? scans : 1); ++i) out += segment;
  }
  return out;
}

std::string patterned_pixels(int width, int height, int channels) {
  std::string pixels(static_cast<std::size_t>(width) * height * channels, '\0');
  // The i / 7 term shifts the pattern every seven bytes: bytes 0, 1 and 7 are 0, 37 and (259 + 1)
  // & 0xFF = 4.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i * 37 + i / 7) & 0xFF);
  return pixels;
}

std::shared_ptr<const ocr::Image> blank_image(int cols, int rows) {
  const std::size_t bytes = static_cast<std::size_t>(cols) * rows * 3;
  // calloc returns zeroed memory, which is the black picture already, and reports failure as null
  // instead of throwing, hence the check.
  ocr::Image::Pixels pixels(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
  if (!pixels) throw std::bad_alloc();
  return std::make_shared<const ocr::Image>(cols, rows, std::move(pixels));
}

std::string base64_encode(std::string_view bytes, std::size_t line_length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form a group of 24 bits, read as four 6-bit indexes. Missing bytes count as zero
    // and their characters become '=': the single byte "M" (77) gives 19 and 16, so "TQ==".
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
    // The last line gets its break too, even when shorter than the others.
    lines += "\r\n";
  }
  return lines;
}

std::string black_png(std::uint32_t width, std::uint32_t height) {
  // 8-bit grey; every row: filter type 0, then one zero byte per pixel.
  const std::string rows(static_cast<std::size_t>(width + 1) * height, '\0');
  return png_file(width, height, 8, 0, rows, Z_BEST_COMPRESSION);
}

std::string ocr_fixture(std::string_view name) {
  return read_text(std::filesystem::path(OSTRELO_OCR_FIXTURES) / std::string(name));
}

std::string ocr_request_body(std::string_view image, std::size_t line_length) {
  // With a line length the text contains CR and LF, which a JSON string may hold only as escapes,
  // so the body is written by the JSON library and not pasted together.
  return json_text::dump_compact(Json{{"image_base64", base64_encode(image, line_length)}});
}

}  // namespace ostrelo::testing_support
