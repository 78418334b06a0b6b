#include "ocr/webp_image.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/little_endian.hpp"
#include "ocr/webp_lossless_header.hpp"

namespace ostrelo::ocr {
namespace {

const std::uint8_t* data_of(std::string_view bytes) { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }

// What libwebp's header reader finds in `stream`: a WebP file, or a frame's chunks.
std::optional<WebPBitstreamFeatures> features_of(std::string_view stream) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data_of(stream), stream.size(), &features) != VP8_STATUS_OK || features.width <= 0 ||
      features.height <= 0) {
    return std::nullopt;
  }
  return features;
}

// What libwebp's header reader finds in a WebP file: the reader that WebPGetInfo and the
// decoder itself call first.
std::optional<WebPBitstreamFeatures> read_features(std::string_view bytes) {
  if (!is_webp(bytes)) return std::nullopt;
  return features_of(bytes);
}

ImageSize size_of(const WebPBitstreamFeatures& features) {
  return {static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height)};
}

// What libwebp holds besides whole pictures, from its sources (1.2.4):
// - per column of the picture: the lossy decoder's caches of a row of macroblocks (about
//   125 bytes a column), the lossless decoder's 17 cached rows of 4 bytes;
// - for a lossless stream (an image, or the alpha of a lossy one): its subimages and the
//   tables of all its groups of prefix codes, which only the stream itself shows
//   (ocr/webp_lossless_header.hpp).
constexpr std::uint64_t kBytesPerColumn = 256;
// An animation's demuxer keeps an entry of at most 32 bytes for each chunk, and a chunk
// takes at least 8 bytes of the file.
constexpr std::uint64_t kDemuxBytesPerFileByte = 4;

constexpr std::size_t kChunkHeaderBytes = 8;  // its tag and the size of its data
constexpr std::size_t kExtendedHeaderBytes = kChunkHeaderBytes + 10;

// The chunks of a still picture that its decoding reads.
struct PictureChunks {
  // From the image chunk's data to the end of the bytes: the decoder reads a lossless
  // stream up to there.
  std::string_view image;
  // The data of the alpha chunk that a lossy image is decoded with (the last one before
  // the image, as the decoder takes it); empty when there is none.
  std::string_view alpha;
};

// The chunks of `stream` (a WebP file, or a frame's chunks as the demuxer gives them),
// found as libwebp's header reader finds them: past "RIFF" and "VP8X", the chunks before
// the image when either is there, then the image chunk, or a stream without one.
std::optional<PictureChunks> picture_chunks(std::string_view stream) {
  std::size_t at = 0;
  const auto tag_is = [&](std::string_view tag) { return at <= stream.size() && stream.substr(at).starts_with(tag); };
  const auto size_at = [&](std::size_t chunk) -> std::uint64_t { return little_endian::u32_at(stream, chunk + 4); };
  const auto chunk_fits = [&] { return at <= stream.size() && stream.size() - at >= kChunkHeaderBytes; };
  const bool riff = tag_is("RIFF");
  if (riff) at = 12;
  const bool extended = tag_is("VP8X");
  if (extended) at += kExtendedHeaderBytes;
  PictureChunks chunks;
  if ((riff && extended) || (!riff && !extended && tag_is("ALPH"))) {
    while (!tag_is("VP8 ") && !tag_is("VP8L")) {
      if (!chunk_fits()) return std::nullopt;
      const std::uint64_t size = size_at(at);
      const std::uint64_t stored = (kChunkHeaderBytes + size + 1) & ~std::uint64_t{1};
      if (stored > stream.size() - at) return std::nullopt;
      if (tag_is("ALPH")) chunks.alpha = stream.substr(at + kChunkHeaderBytes, size);
      at += stored;
    }
  }
  if (tag_is("VP8 ") || tag_is("VP8L")) {
    if (!chunk_fits() || size_at(at) > stream.size() - at - kChunkHeaderBytes) return std::nullopt;
    at += kChunkHeaderBytes;
  }
  if (at > stream.size()) return std::nullopt;
  chunks.image = stream.substr(at);
  return chunks;
}

// An alpha chunk's first byte: how its plane is compressed (0 not at all, 1 as a lossless
// stream), then its filter, its preprocessing (0 or 1) and two bits that must be 0.
constexpr int kAlphaLossless = 1;

// The memory that libwebp holds for the lossless streams of a still picture (a lossless
// image, or a lossy one's alpha) besides its pixels; nothing for a stream that it would
// refuse before its first pixel, or that the lossless reader cannot follow.
std::optional<std::uint64_t> lossless_stream_bytes(std::string_view stream, const WebPBitstreamFeatures& features) {
  const std::optional<PictureChunks> chunks = picture_chunks(stream);
  if (!chunks) return std::nullopt;
  std::optional<LosslessCodeLayout> layout;
  if (features.format == 2) {
    layout = read_lossless_image_layout(chunks->image);
  } else if (!chunks->alpha.empty()) {
    const auto first = static_cast<unsigned char>(chunks->alpha.front());
    const int compression = first & 3;
    if (chunks->alpha.size() == 1 || compression > kAlphaLossless || ((first >> 4) & 3) > 1 || (first >> 6) != 0) {
      return std::nullopt;
    }
    if (compression != kAlphaLossless) return 0;
    layout = read_lossless_alpha_layout(chunks->alpha.substr(1), static_cast<std::uint32_t>(features.width),
                                        static_cast<std::uint32_t>(features.height));
  } else {
    return 0;
  }
  if (!layout) return std::nullopt;
  return lossless_code_bytes(*layout);
}

// Bytes per pixel that libwebp holds while it decodes one picture of that kind, its
// output not counted: a lossless one is decoded whole as 4 bytes a pixel before it is
// converted; a lossy one with alpha keeps its alpha plane twice and decodes that plane,
// itself a lossless stream, through 4 bytes a pixel as well. An animation's frame may be
// either.
constexpr std::uint64_t kLosslessScratchPerPixel = 4;
constexpr std::uint64_t kLossyAlphaScratchPerPixel = 6;

Image::Pixels allocate(std::size_t bytes, bool zeroed) {
  Image::Pixels pixels(static_cast<std::uint8_t*>(zeroed ? std::calloc(bytes, 1) : std::malloc(bytes)));
  if (!pixels) throw std::bad_alloc();
  return pixels;
}

// Decodes `stream` (a WebP file, or one frame's chunks) into `out`, `width` x `height`
// pixels of 3 bytes (red, green, blue) or, with `premultiplied`, of 4 (red, green, blue
// multiplied by alpha, then alpha), rows `stride` bytes apart within `out_size` bytes.
bool decode_into(std::string_view stream, bool premultiplied, std::uint8_t* out, std::size_t out_size,
                 std::size_t stride, int width, int height) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  config.output.colorspace = premultiplied ? MODE_rgbA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = out_size;
  const VP8StatusCode status = WebPDecode(data_of(stream), stream.size(), &config);
  const bool decoded = status == VP8_STATUS_OK && config.output.width == width && config.output.height == height;
  WebPFreeDecBuffer(&config.output);
  return decoded;
}

// Premultiplied red, green, blue and alpha packed into red, green, blue in place: the
// colours composed on black. The buffer is then shrunk to what it holds.
std::unique_ptr<Image> drop_premultiplied_alpha(Image::Pixels pixels, int width, int height) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::uint8_t* bytes = pixels.get();
  // Every pixel moves towards the start, never over one not yet read.
  for (std::size_t i = 0; i < count; ++i) {
    bytes[3 * i] = bytes[4 * i];
    bytes[3 * i + 1] = bytes[4 * i + 1];
    bytes[3 * i + 2] = bytes[4 * i + 2];
  }
  if (void* shrunk = std::realloc(pixels.get(), count * 3)) {
    pixels.release();
    pixels.reset(static_cast<std::uint8_t*>(shrunk));
  }
  return std::make_unique<Image>(width, height, std::move(pixels));
}

std::unique_ptr<Image> decode_still(std::string_view bytes, const WebPBitstreamFeatures& features) {
  const int width = features.width;
  const int height = features.height;
  const bool alpha = features.has_alpha != 0;
  const std::size_t pixel_bytes = alpha ? 4 : 3;
  const std::size_t stride = static_cast<std::size_t>(width) * pixel_bytes;
  const std::size_t size = stride * static_cast<std::size_t>(height);
  Image::Pixels pixels = allocate(size, false);
  if (!decode_into(bytes, alpha, pixels.get(), size, stride, width, height)) return nullptr;
  if (alpha) return drop_premultiplied_alpha(std::move(pixels), width, height);
  return std::make_unique<Image>(width, height, std::move(pixels));
}

struct DemuxerDelete {
  void operator()(WebPDemuxer* demuxer) const noexcept { WebPDemuxDelete(demuxer); }
};

struct FrameIterator {
  WebPIterator frame{};
  FrameIterator() = default;
  FrameIterator(const FrameIterator&) = delete;
  FrameIterator& operator=(const FrameIterator&) = delete;
  ~FrameIterator() { WebPDemuxReleaseIterator(&frame); }
};

// An animation's first frame: where it lies on the canvas, and its chunks.
struct FirstFrame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // Within the file's bytes, which the demuxer reads in place.
  std::string_view chunks;
};

// The first frame as libwebp's demuxer finds it; nothing when the demuxer refuses the
// file, reads another canvas than the header declares, or finds no whole first frame
// within the canvas.
std::optional<FirstFrame> first_frame(std::string_view bytes, const WebPBitstreamFeatures& features) {
  const WebPData data{data_of(bytes), bytes.size()};
  const std::unique_ptr<WebPDemuxer, DemuxerDelete> demuxer(WebPDemux(&data));
  if (!demuxer || WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH) != static_cast<std::uint32_t>(features.width) ||
      WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT) != static_cast<std::uint32_t>(features.height)) {
    return std::nullopt;
  }
  FrameIterator iterator;
  const WebPIterator& frame = iterator.frame;
  if (!WebPDemuxGetFrame(demuxer.get(), 1, &iterator.frame) || !frame.complete || frame.x_offset < 0 ||
      frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 || frame.x_offset + frame.width > features.width ||
      frame.y_offset + frame.height > features.height) {
    return std::nullopt;
  }
  return FirstFrame{frame.x_offset, frame.y_offset, frame.width, frame.height,
                    std::string_view(reinterpret_cast<const char*>(frame.fragment.bytes), frame.fragment.size)};
}

// The first frame of an animation, decoded in place on a transparent canvas: what
// libwebp's animation decoder gives for it (a first frame is never blended with anything),
// without the second canvas that decoder keeps for the frames after it.
std::unique_ptr<Image> decode_first_frame(std::string_view bytes, const WebPBitstreamFeatures& features) {
  const std::optional<FirstFrame> frame = first_frame(bytes, features);
  if (!frame) return nullptr;
  const std::size_t stride = static_cast<std::size_t>(features.width) * 4;
  const std::size_t size = stride * static_cast<std::size_t>(features.height);
  Image::Pixels canvas = allocate(size, true);
  const std::size_t offset = static_cast<std::size_t>(frame->y) * stride + static_cast<std::size_t>(frame->x) * 4;
  if (!decode_into(frame->chunks, true, canvas.get() + offset, size - offset, stride, frame->width, frame->height)) {
    return nullptr;
  }
  return drop_premultiplied_alpha(std::move(canvas), features.width, features.height);
}

// The memory libwebp holds for the lossless streams that decoding `bytes` reads: the
// still picture's, or the first frame's of an animation.
std::optional<std::uint64_t> lossless_streams_bytes(std::string_view bytes, const WebPBitstreamFeatures& features) {
  if (!features.has_animation) return lossless_stream_bytes(bytes, features);
  const std::optional<FirstFrame> frame = first_frame(bytes, features);
  if (!frame) return std::nullopt;
  const std::optional<WebPBitstreamFeatures> frame_features = features_of(frame->chunks);
  if (!frame_features || frame_features->width != frame->width || frame_features->height != frame->height) {
    return std::nullopt;
  }
  return lossless_stream_bytes(frame->chunks, *frame_features);
}

}  // namespace

bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

std::optional<ImageSize> declared_webp_size(std::string_view bytes) {
  const std::optional<WebPBitstreamFeatures> features = read_features(bytes);
  if (!features) return std::nullopt;
  return size_of(*features);
}

std::optional<DecodeCost> webp_decode_cost(std::string_view bytes) {
  const std::optional<WebPBitstreamFeatures> features = read_features(bytes);
  if (!features) return std::nullopt;
  const ImageSize size = size_of(*features);
  if (!decodable_size(size)) return std::nullopt;
  const std::uint64_t width = size.width;
  const std::uint64_t height = size.height;
  const std::optional<std::uint64_t> streams = lossless_streams_bytes(bytes, *features);
  if (!streams) return std::nullopt;
  const bool alpha = features->has_alpha != 0;
  const bool lossless = features->format == 2;
  const bool animation = features->has_animation != 0;
  std::uint64_t per_pixel = 0;
  if (animation) {
    // The canvas, 4 bytes a pixel, and the scratch of a first frame as large as it.
    per_pixel = 4 + std::max(kLosslessScratchPerPixel, kLossyAlphaScratchPerPixel);
  } else if (lossless) {
    // The result: 4 bytes a pixel with alpha (premultiplied, then shrunk to 3 in place).
    per_pixel = (alpha ? 4 : 3) + kLosslessScratchPerPixel;
  } else {
    per_pixel = alpha ? 4 + kLossyAlphaScratchPerPixel : 3;
  }
  std::uint64_t peak = width * height * per_pixel + width * kBytesPerColumn + *streams;
  if (animation) peak += bytes.size() * kDemuxBytesPerFileByte;
  return DecodeCost{size, peak};
}

std::unique_ptr<Image> decode_webp(std::string_view bytes) {
  const std::optional<WebPBitstreamFeatures> features = read_features(bytes);
  if (!features || !decodable_size(size_of(*features))) return nullptr;
  return features->has_animation ? decode_first_frame(bytes, *features) : decode_still(bytes, *features);
}

}  // namespace ostrelo::ocr
