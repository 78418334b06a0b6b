// What decoding a frame grab takes, read from its header and the layout of its data
// before the decoder runs. Each format has a function of its own that walks the file as
// the decoder will (its markers, chunks, scan lines) and adds up the decoder's buffers
// stage by stage as stb_image allocates them: a file is refused here when it is cut
// short or lacks data that the decoder would fill in with zeros or leave unwritten, or
// when its layout makes the decoder do far more work than a frame of its size needs.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ocr/image.hpp"
#include "ocr/prefix_code.hpp"
#include "ocr/webp_image.hpp"

namespace ostrelo::ocr {
namespace {

// A file that the decoder would refuse, or that this walk refuses.
struct Refused {};

// Memory of the decoder's state beside its buffers: the JPEG decoder's tables (about
// 19 KB) and the few small allocations of every format.
constexpr std::uint64_t kDecoderStateBytes = 64 * 1024;

// Bytes read from the front, each read within the file.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t position() const { return at_; }
  std::size_t left() const { return bytes_.size() - at_; }
  bool at_end() const { return at_ >= bytes_.size(); }

  std::uint8_t byte() {
    need(1);
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::uint32_t big_endian(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | byte();
    return value;
  }
  std::uint32_t little_endian(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return value;
  }
  std::string_view take(std::size_t count) {
    need(count);
    const std::string_view taken = bytes_.substr(at_, count);
    at_ += count;
    return taken;
  }
  void skip(std::size_t count) { take(count); }

 private:
  void need(std::size_t count) const {
    if (count > left()) throw Refused{};
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The decoder's sizes are ints: a side it cannot hold is no image for it.
void check_sides(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0 || width > kMaxImagePixels || height > kMaxImagePixels) throw Refused{};
}

// ---- PNG ----

// The bits of a deflate stream spread over the image data chunks, lowest bit first.
class ChunkBits {
 public:
  explicit ChunkBits(const std::vector<std::string_view>& chunks) : chunks_(chunks) {}

  std::uint32_t bits(int count) {
    while (held_ < count) {
      buffer_ |= static_cast<std::uint64_t>(next_byte()) << held_;
      held_ += 8;
    }
    const auto value = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << count) - 1));
    buffer_ >>= count;
    held_ -= count;
    return value;
  }
  // The next `count` bits without taking them; bits past the end read as 0.
  std::uint32_t peek(int count) {
    while (held_ < count && more()) {
      buffer_ |= static_cast<std::uint64_t>(next_byte()) << held_;
      held_ += 8;
    }
    return static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << count) - 1));
  }
  // Takes `count` bits that peek has shown.
  void consume(int count) {
    if (held_ < count) throw Refused{};
    buffer_ >>= count;
    held_ -= count;
  }
  void to_byte_boundary() {
    buffer_ >>= held_ % 8;
    held_ -= held_ % 8;
  }
  // Passes over `count` whole bytes (at a byte boundary).
  void skip_bytes(std::uint64_t count) {
    for (; count > 0 && held_ >= 8; --count) bits(8);
    while (count > 0) {
      if (piece_ >= chunks_.size()) throw Refused{};
      const std::uint64_t here = std::min<std::uint64_t>(count, chunks_[piece_].size() - at_);
      at_ += here;
      count -= here;
      if (at_ == chunks_[piece_].size()) {
        ++piece_;
        at_ = 0;
      }
    }
  }

 private:
  bool more() {
    while (piece_ < chunks_.size() && at_ == chunks_[piece_].size()) {
      ++piece_;
      at_ = 0;
    }
    return piece_ < chunks_.size();
  }
  std::uint8_t next_byte() {
    if (!more()) throw Refused{};
    return static_cast<std::uint8_t>(chunks_[piece_][at_++]);
  }

  const std::vector<std::string_view>& chunks_;
  std::size_t piece_ = 0;
  std::size_t at_ = 0;
  std::uint64_t buffer_ = 0;
  int held_ = 0;
};

// A code of deflate. As the decoder does, it refuses lengths that over-subscribe the code
// and takes those that leave codes unused, whose bits are then no symbol.
class HuffmanCode {
 public:
  HuffmanCode(const std::uint8_t* lengths, int symbols) : table_(lengths, symbols) {
    if (table_.unused_codes() < 0) throw Refused{};
  }

  int decode(ChunkBits& in) const {
    const auto [symbol, length] = table_.find(in.peek(kLongestPrefixCode));
    if (length == 0) throw Refused{};  // a code the lengths do not give
    in.consume(length);
    return symbol;
  }

 private:
  // The largest alphabet: 288 literals and lengths.
  PrefixCodeTable<288> table_;
};

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint32_t, 30> kDistanceBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                         33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                         1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct Inflated {
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
};

// The symbols of one compressed block up to its end, counted as the bytes they give.
void walk_compressed_block(ChunkBits& in, const HuffmanCode& lengths, const HuffmanCode& distances,
                           Inflated& inflated) {
  for (;;) {
    const int symbol = lengths.decode(in);
    if (symbol < 256) {
      ++inflated.bytes;
      continue;
    }
    if (symbol == 256) return;
    const int length_index = symbol - 257;
    if (length_index >= 29) throw Refused{};
    const std::uint32_t length = kLengthBase[length_index] + in.bits(kLengthExtra[length_index]);
    const int distance_index = distances.decode(in);
    if (distance_index >= 30) throw Refused{};
    const std::uint32_t distance = kDistanceBase[distance_index] + in.bits(kDistanceExtra[distance_index]);
    if (distance > inflated.bytes) throw Refused{};  // the decoder's "bad dist"
    inflated.bytes += length;
  }
}

// The code lengths of a dynamic block's two codes, read from its header.
void read_dynamic_lengths(ChunkBits& in, std::array<std::uint8_t, 320>& lengths, int& literal_count,
                          int& distance_count) {
  static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
  literal_count = static_cast<int>(in.bits(5)) + 257;
  distance_count = static_cast<int>(in.bits(5)) + 1;
  const int length_codes = static_cast<int>(in.bits(4)) + 4;
  std::array<std::uint8_t, 19> code_lengths{};
  for (int i = 0; i < length_codes; ++i) code_lengths[kOrder[i]] = static_cast<std::uint8_t>(in.bits(3));
  const HuffmanCode code_length_code(code_lengths.data(), 19);
  const int total = literal_count + distance_count;
  for (int i = 0; i < total;) {
    const int symbol = code_length_code.decode(in);
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    int repeat = 0;
    std::uint8_t value = 0;
    if (symbol == 16) {
      if (i == 0) throw Refused{};
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in.bits(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(in.bits(3));
    } else {
      repeat = 11 + static_cast<int>(in.bits(7));
    }
    if (i + repeat > total) throw Refused{};
    std::fill_n(lengths.begin() + i, repeat, value);
    i += repeat;
  }
}

// Walks the zlib stream of a PNG's image data without writing its output: how many
// blocks it holds and how many bytes it inflates to. A stream of more than `most_blocks`
// blocks is refused as soon as the walk passes them: the decoder builds its code tables
// anew for every block, so a few bytes each of empty blocks would keep it busy for
// seconds on a file of megabytes.
Inflated walk_zlib(const std::vector<std::string_view>& chunks, bool with_header, std::uint64_t most_blocks) {
  ChunkBits in(chunks);
  if (with_header) {
    const std::uint32_t method = in.bits(8);
    const std::uint32_t flags = in.bits(8);
    if ((method * 256 + flags) % 31 != 0 || (flags & 32) != 0 || (method & 15) != 8) throw Refused{};
  }
  static const HuffmanCode kFixedLengths = [] {
    std::array<std::uint8_t, 288> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    return HuffmanCode(lengths.data(), 288);
  }();
  static const HuffmanCode kFixedDistances = [] {
    std::array<std::uint8_t, 32> lengths{};
    lengths.fill(5);
    return HuffmanCode(lengths.data(), 32);
  }();
  Inflated inflated;
  bool last = false;
  while (!last) {
    if (++inflated.blocks > most_blocks) throw Refused{};
    last = in.bits(1) == 1;
    const std::uint32_t type = in.bits(2);
    if (type == 0) {
      in.to_byte_boundary();
      const std::uint32_t length = in.bits(16);
      if ((in.bits(16) ^ 0xFFFF) != length) throw Refused{};
      in.skip_bytes(length);
      inflated.bytes += length;
    } else if (type == 1) {
      walk_compressed_block(in, kFixedLengths, kFixedDistances, inflated);
    } else if (type == 2) {
      std::array<std::uint8_t, 320> lengths{};
      int literal_count = 0;
      int distance_count = 0;
      read_dynamic_lengths(in, lengths, literal_count, distance_count);
      const HuffmanCode literal_code(lengths.data(), literal_count);
      const HuffmanCode distance_code(lengths.data() + literal_count, distance_count);
      walk_compressed_block(in, literal_code, distance_code, inflated);
    } else {
      throw Refused{};
    }
  }
  return inflated;
}

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 0;
  int colour = 0;
  bool interlaced = false;
};

constexpr std::uint32_t chunk_type(const char (&name)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[3]));
}

PngHeader read_png_header(std::string_view data) {
  if (data.size() != 13) throw Refused{};
  Reader in(data);
  PngHeader header;
  header.width = in.big_endian(4);
  header.height = in.big_endian(4);
  header.depth = in.byte();
  header.colour = in.byte();
  const int compression = in.byte();
  const int filter = in.byte();
  const int interlace = in.byte();
  const int depth = header.depth;
  const int colour = header.colour;
  if ((depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) || colour > 6 ||
      (colour == 3 && depth == 16) || (colour != 3 && (colour & 1) != 0) || compression != 0 || filter != 0 ||
      interlace > 1) {
    throw Refused{};
  }
  check_sides(header.width, header.height);
  header.interlaced = interlace == 1;
  return header;
}

// The bytes of filtered rows that the decoder needs: one filter byte per row of each
// pass (seven passes when interlaced), and the largest pass in pixels.
struct PngRows {
  std::uint64_t bytes = 0;
  std::uint64_t largest_pass_pixels = 0;
};

PngRows png_rows(const PngHeader& header, int samples) {
  const auto row_bytes = [&](std::uint64_t width) { return (samples * width * header.depth + 7) / 8 + 1; };
  if (!header.interlaced) {
    return {row_bytes(header.width) * header.height, std::uint64_t{header.width} * header.height};
  }
  static constexpr int kStartX[] = {0, 4, 0, 2, 0, 1, 0};
  static constexpr int kStartY[] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr int kStepX[] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr int kStepY[] = {8, 8, 8, 4, 4, 2, 2};
  PngRows rows;
  for (int pass = 0; pass < 7; ++pass) {
    const std::uint64_t width = (header.width + kStepX[pass] - 1 - kStartX[pass] + 0ull) / kStepX[pass];
    const std::uint64_t height = (header.height + kStepY[pass] - 1 - kStartY[pass] + 0ull) / kStepY[pass];
    if (header.width <= static_cast<std::uint32_t>(kStartX[pass]) ||
        header.height <= static_cast<std::uint32_t>(kStartY[pass]) || width == 0 || height == 0) {
      continue;
    }
    rows.bytes += row_bytes(width) * height;
    rows.largest_pass_pixels = std::max(rows.largest_pass_pixels, width * height);
  }
  return rows;
}

std::optional<DecodeCost> png_cost(std::string_view bytes) {
  Reader in(bytes);
  in.skip(8);
  std::optional<PngHeader> header;
  bool palette = false;
  bool transparency = false;
  bool no_zlib_header = false;  // the iPhone form
  std::vector<std::string_view> image_data;
  // The decoder gathers the image data in one buffer that doubles as it fills.
  std::uint64_t gathered = 0;
  std::uint64_t gather_buffer = 0;
  std::uint64_t gather_peak = 0;
  for (bool ended = false; !ended;) {
    const std::uint32_t length = in.big_endian(4);
    const std::uint32_t type = in.big_endian(4);
    if (header == std::nullopt && type != chunk_type("IHDR") && type != chunk_type("CgBI")) throw Refused{};
    const std::string_view data = in.take(length);
    in.skip(4);  // CRC
    switch (type) {
      case chunk_type("CgBI"): no_zlib_header = true; break;
      case chunk_type("IHDR"):
        if (header) throw Refused{};
        header = read_png_header(data);
        break;
      case chunk_type("PLTE"): palette = true; break;
      case chunk_type("tRNS"):
        if (!image_data.empty()) throw Refused{};
        transparency = true;
        break;
      case chunk_type("IDAT"):
        if (gathered + length > gather_buffer) {
          const std::uint64_t before = gather_buffer;
          if (gather_buffer == 0) gather_buffer = std::max<std::uint64_t>(length, 4096);
          while (gathered + length > gather_buffer) gather_buffer *= 2;
          gather_peak = std::max(gather_peak, before + gather_buffer);
        }
        gathered += length;
        image_data.push_back(data);
        break;
      case chunk_type("IEND"): ended = true; break;
      default:
        if ((type & (1u << 29)) == 0) throw Refused{};  // a critical chunk the decoder does not know
        break;
    }
  }
  if (!header || image_data.empty() || (header->colour == 3 && !palette)) throw Refused{};
  const bool indexed = header->colour == 3;
  const int samples = indexed ? 1 : (header->colour & 2 ? 3 : 1) + (header->colour & 4 ? 1 : 0);
  const std::uint64_t width = header->width;
  const std::uint64_t height = header->height;
  if ((1u << 30) / width / (indexed ? 4 : samples) < height) throw Refused{};  // the decoder's own bound
  const PngRows rows = png_rows(*header, samples);
  const Inflated inflated = walk_zlib(image_data, !no_zlib_header, 1024 + rows.bytes / 1024);
  if (inflated.bytes < rows.bytes) throw Refused{};  // image data missing

  // The inflated data go into a buffer sized for the rows of an image without
  // interlacing, doubled while more come; a doubling briefly holds both buffers.
  const std::uint64_t guess = (width * header->depth + 7) / 8 * height * samples + height;
  std::uint64_t inflate_buffer = guess;
  while (inflate_buffer < inflated.bytes) inflate_buffer *= 2;
  const std::uint64_t inflating = inflate_buffer == guess ? guess : inflate_buffer + inflate_buffer / 2;

  const std::uint64_t pixels = width * height;
  const std::uint64_t sample_bytes = header->depth == 16 ? 2 : 1;
  const std::uint64_t out_samples = indexed ? 1 : samples + (transparency ? 1 : 0);
  const std::uint64_t unfiltered = pixels * out_samples * sample_bytes;
  std::uint64_t peak = std::max(gather_peak, gather_buffer + inflating);
  peak = std::max(peak, inflate_buffer + unfiltered +
                            (header->interlaced ? rows.largest_pass_pixels * out_samples * sample_bytes : 0));
  if (indexed) {
    peak = std::max(peak, inflate_buffer + pixels + pixels * 3);
  } else if (out_samples != 3) {
    peak = std::max(peak, unfiltered + pixels * 3 * sample_bytes);
  }
  if (sample_bytes == 2) peak = std::max(peak, pixels * 6 + pixels * 3);
  return DecodeCost{{width, height}, peak + kDecoderStateBytes};
}

// ---- JPEG ----

struct JpegComponent {
  int id = 0;
  int h = 1;
  int v = 1;
  bool covered = false;  // its blocks are written by some scan
};

struct JpegFrame {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool progressive = false;
  std::vector<JpegComponent> components;
  int h_max = 1;
  int v_max = 1;
};

// A marker: 0xFF, any fill bytes 0xFF, then its code; nothing where another byte stands.
std::optional<int> read_marker(Reader& in) {
  if (in.byte() != 0xFF) return std::nullopt;
  int code = in.byte();
  while (code == 0xFF) code = in.byte();
  return code;
}

bool is_table_or_note(int code) {
  return code == 0xDB || code == 0xC4 || code == 0xDD || (code >= 0xE0 && code <= 0xEF) || code == 0xFE;
}

void skip_segment(Reader& in) {
  const std::uint32_t length = in.big_endian(2);
  if (length < 2) throw Refused{};
  in.skip(length - 2);
}

JpegFrame read_jpeg_frame(Reader& in, bool progressive) {
  const std::uint32_t length = in.big_endian(2);
  JpegFrame frame;
  frame.progressive = progressive;
  if (in.byte() != 8) throw Refused{};
  frame.height = in.big_endian(2);
  frame.width = in.big_endian(2);
  const int count = in.byte();
  if ((count != 1 && count != 3 && count != 4) || length != 8u + 3u * count) throw Refused{};
  check_sides(frame.width, frame.height);
  for (int i = 0; i < count; ++i) {
    JpegComponent component;
    component.id = in.byte();
    const int sampling = in.byte();
    component.h = sampling >> 4;
    component.v = sampling & 15;
    if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4 || in.byte() > 3) throw Refused{};
    frame.h_max = std::max(frame.h_max, component.h);
    frame.v_max = std::max(frame.v_max, component.v);
    frame.components.push_back(component);
  }
  for (const JpegComponent& component : frame.components) {
    if (frame.h_max % component.h != 0 || frame.v_max % component.v != 0) throw Refused{};
  }
  return frame;
}

// The entropy-coded bytes of a scan, up to the marker that ends it (restart markers and
// stuffed zero bytes belong to the scan); `ending` takes that marker's code.
std::uint64_t scan_data_bytes(Reader& in, int& ending) {
  std::uint64_t count = 0;
  for (;;) {
    if (in.byte() != 0xFF) {
      ++count;
      continue;
    }
    int code = in.byte();
    while (code == 0xFF) code = in.byte();
    if (code == 0x00) {
      ++count;
    } else if (code < 0xD0 || code > 0xD7) {
      ending = code;
      return count;
    }
  }
}

std::uint64_t mcus_across(const JpegFrame& frame) { return (frame.width + frame.h_max * 8 - 1) / (frame.h_max * 8); }
std::uint64_t mcus_down(const JpegFrame& frame) { return (frame.height + frame.v_max * 8 - 1) / (frame.v_max * 8); }

// Reads a scan's header and data, and returns the code of the marker after them. Refuses
// a scan with fewer bytes than its blocks need at the least, whose missing data the
// decoder would take for zeros.
int read_jpeg_scan(Reader& in, JpegFrame& frame) {
  const std::uint32_t length = in.big_endian(2);
  const int count = in.byte();
  if (count < 1 || count > static_cast<int>(frame.components.size()) || length != 6u + 2u * count) {
    throw Refused{};
  }
  std::vector<JpegComponent*> scanned;
  for (int i = 0; i < count; ++i) {
    const int id = in.byte();
    const int tables = in.byte();
    const auto found = std::find_if(frame.components.begin(), frame.components.end(),
                                    [&](const JpegComponent& component) { return component.id == id; });
    if (found == frame.components.end() || (tables >> 4) > 3 || (tables & 15) > 3) throw Refused{};
    scanned.push_back(&*found);
  }
  const int spectral_start = in.byte();
  const int spectral_end = in.byte();
  const int approximation = in.byte();
  if (frame.progressive && (spectral_start > 63 || spectral_end > 63 || spectral_start > spectral_end ||
                            (approximation >> 4) > 13 || (approximation & 15) > 13)) {
    throw Refused{};
  }
  if (!frame.progressive && (spectral_start != 0 || approximation != 0)) throw Refused{};

  std::uint64_t blocks = 0;
  if (count == 1) {
    const JpegComponent& component = *scanned.front();
    const std::uint64_t across = (frame.width * component.h + frame.h_max - 1) / frame.h_max;
    const std::uint64_t down = (frame.height * component.v + frame.v_max - 1) / frame.v_max;
    blocks = ((across + 7) / 8) * ((down + 7) / 8);
  } else {
    std::uint64_t per_mcu = 0;
    for (const JpegComponent* component : scanned) per_mcu += static_cast<std::uint64_t>(component->h) * component->v;
    blocks = mcus_across(frame) * mcus_down(frame) * per_mcu;
  }
  // A sequential block takes at least a DC code and an end-of-block code of one bit each;
  // a progressive DC scan at least one bit a block; AC scans can skip runs of blocks.
  const bool dc_scan = spectral_start == 0;
  const std::uint64_t least_bits = !frame.progressive ? 2 * blocks : dc_scan ? blocks : 0;
  int ending = 0;
  if (scan_data_bytes(in, ending) * 8 < least_bits) throw Refused{};
  const bool first_dc = !frame.progressive || (dc_scan && (approximation >> 4) == 0);
  if (first_dc) {
    for (JpegComponent* component : scanned) component->covered = true;
  }
  return ending;
}

std::optional<DecodeCost> jpeg_cost(std::string_view bytes) {
  Reader in(bytes);
  if (read_marker(in) != 0xD8) throw Refused{};
  std::optional<int> code = read_marker(in);
  // Tables and notes before the frame; the decoder passes over bytes between them.
  while (code != 0xC0 && code != 0xC1 && code != 0xC2) {
    if (!code || !is_table_or_note(*code)) throw Refused{};
    skip_segment(in);
    do {
      code = read_marker(in);
    } while (!code);
  }
  JpegFrame frame = read_jpeg_frame(in, code == 0xC2);
  std::size_t scans = 0;
  std::optional<int> after_scan;
  for (;;) {
    code = after_scan ? std::exchange(after_scan, std::nullopt) : read_marker(in);
    if (!code) throw Refused{};
    if (*code == 0xD9) break;
    if (*code == 0xDA) {
      if (++scans > kMostJpegScans) throw Refused{};
      after_scan = read_jpeg_scan(in, frame);
    } else if (*code == 0xDC) {
      if (in.big_endian(2) != 4 || in.big_endian(2) != frame.height) throw Refused{};
    } else if (is_table_or_note(*code)) {
      skip_segment(in);
    } else {
      throw Refused{};
    }
  }
  for (const JpegComponent& component : frame.components) {
    if (!component.covered) throw Refused{};  // never written: the decoder would give what memory held
  }
  // Each component's plane, padded to whole MCUs (and its coefficients, two bytes each,
  // when progressive), a line buffer each, and the frame of 3 bytes a pixel.
  std::uint64_t peak = 0;
  for (const JpegComponent& component : frame.components) {
    const std::uint64_t plane = mcus_across(frame) * component.h * 8 * mcus_down(frame) * component.v * 8;
    peak += plane + 15 + (frame.progressive ? plane * 2 + 15 : 0) + frame.width + 3;
  }
  peak += frame.width * frame.height * 3 + 1;
  return DecodeCost{{frame.width, frame.height}, peak + kDecoderStateBytes};
}

// ---- BMP ----

std::optional<DecodeCost> bmp_cost(std::string_view bytes) {
  Reader in(bytes);
  in.skip(2 + 4 + 4);
  const std::uint64_t offset = in.little_endian(4);
  const std::uint32_t header_size = in.little_endian(4);
  if (header_size != 12 && header_size != 40 && header_size != 56 && header_size != 108 && header_size != 124) {
    throw Refused{};
  }
  const bool core = header_size == 12;
  const std::uint32_t width = in.little_endian(core ? 2 : 4);
  const std::uint32_t height = in.little_endian(core ? 2 : 4);
  // A negative height (rows top down) reads as no size to the decoder's header reader.
  if (static_cast<std::int32_t>(width) < 0 || static_cast<std::int32_t>(height) < 0) throw Refused{};
  check_sides(width, height);
  if (in.little_endian(2) != 1) throw Refused{};
  const std::uint32_t bits = in.little_endian(2);
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) throw Refused{};
  std::uint64_t masks = 0;
  if (!core) {
    const std::uint32_t compression = in.little_endian(4);
    if (compression != 0 && compression != 3) throw Refused{};
    if (compression == 3 && header_size <= 56 && (bits == 16 || bits == 32)) masks = 12;
  }
  // Where the header ends; a palette follows it for fewer than 16 bits a pixel.
  const std::uint64_t header_end = 14 + header_size + masks;
  const std::uint64_t palette_entry = core ? 3 : 4;
  std::uint64_t palette = 0;
  if (bits < 16) {
    if (offset < header_end) throw Refused{};
    palette = (offset - 14 - header_size - (core ? 24 - 12 : 0)) / palette_entry;
    if (palette == 0 || palette > 256) throw Refused{};
  }
  if (offset < header_end + palette * palette_entry) throw Refused{};  // the decoder would skip to the end
  const std::uint64_t row_data = (std::uint64_t{width} * bits + 7) / 8;
  const std::uint64_t row = bits == 32 ? row_data : (row_data + 3) / 4 * 4;
  if (offset + (height - 1) * row + row_data > bytes.size()) throw Refused{};  // pixels missing
  return DecodeCost{{width, height}, std::uint64_t{width} * height * 3 + kDecoderStateBytes};
}

// ---- PGM and PPM ----

// A header of text as the decoder reads it (PGM, PPM, Radiance): a byte past the end
// reads as 0.
class ZeroPaddedReader {
 public:
  explicit ZeroPaddedReader(std::string_view bytes) : bytes_(bytes) {}
  bool at_end() const { return at_ >= bytes_.size(); }
  char next() { return at_ < bytes_.size() ? bytes_[at_++] : '\0'; }
  std::size_t position() const { return at_; }

  void skip_white_space(char& c) {
    for (;;) {
      while (!at_end() && is_space(c)) c = next();
      if (at_end() || c != '#') return;
      while (!at_end() && c != '\n' && c != '\r') c = next();
    }
  }
  // The decoder's number has no bound of its own: nine digits are beyond every side.
  std::uint64_t number(char& c) {
    std::uint64_t value = 0;
    for (int digits = 0; !at_end() && c >= '0' && c <= '9'; ++digits) {
      if (digits == 9) throw Refused{};
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      c = next();
    }
    return value;
  }

 private:
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::optional<DecodeCost> pnm_cost(std::string_view bytes) {
  ZeroPaddedReader in(bytes);
  in.next();
  const bool colour = in.next() == '6';
  char c = in.next();
  in.skip_white_space(c);
  const std::uint64_t width = in.number(c);
  in.skip_white_space(c);
  const std::uint64_t height = in.number(c);
  in.skip_white_space(c);
  const std::uint64_t most = in.number(c);
  check_sides(width, height);
  if (most > 65535) throw Refused{};
  const std::uint64_t sample_bytes = most > 255 ? 2 : 1;
  // The decoder turns 16-bit grey into colour as if its samples were bytes, and then
  // reads twice the buffer it has.
  if (sample_bytes == 2 && !colour) throw Refused{};
  const std::uint64_t samples = colour ? 3 : 1;
  const std::uint64_t pixels = width * height;
  // Missing samples would be left as the memory held them.
  if (pixels * samples * sample_bytes > bytes.size() - std::min(bytes.size(), in.position())) throw Refused{};
  const std::uint64_t read = pixels * samples * sample_bytes;
  const std::uint64_t peak = sample_bytes == 2 ? pixels * 6 + pixels * 3 : read + (colour ? 0 : pixels * 3);
  return DecodeCost{{width, height}, peak + kDecoderStateBytes};
}

// ---- Radiance HDR ----

// A header line as the decoder reads it: up to a line feed, at most 1023 bytes kept.
std::string hdr_line(ZeroPaddedReader& in) {
  std::string line;
  char c = in.next();
  while (!in.at_end() && c != '\n') {
    line += c;
    if (line.size() == 1023) {
      while (!in.at_end() && in.next() != '\n') {
      }
      break;
    }
    c = in.next();
  }
  return line;
}

// Walks the scan lines of the pixel data: every one must be there whole, since the
// decoder takes missing bytes for zeros, and runs of zeros for ever.
void walk_hdr_pixels(Reader& in, std::uint64_t width, std::uint64_t height) {
  if (width < 8 || width >= 32768) {
    in.skip(width * height * 4);
    return;
  }
  for (std::uint64_t row = 0; row < height; ++row) {
    const int first = in.byte();
    const int second = in.byte();
    const int high = in.byte();
    if (first != 2 || second != 2 || (high & 0x80) != 0) {
      // Not run-length coded: the decoder reads flat pixels from the start again, this
      // one being the first.
      in.skip(1);
      in.skip((width * height - 1) * 4);
      return;
    }
    if ((static_cast<std::uint64_t>(high) << 8 | in.byte()) != width) throw Refused{};
    for (int channel = 0; channel < 4; ++channel) {
      for (std::uint64_t done = 0; done < width;) {
        std::uint64_t count = in.byte();
        if (count > 128) {
          count -= 128;
          in.skip(1);
        } else {
          in.skip(count);
        }
        if (count > width - done) throw Refused{};
        done += count;
      }
    }
  }
}

std::optional<DecodeCost> hdr_cost(std::string_view bytes) {
  ZeroPaddedReader lines(bytes);
  const std::string identifier = hdr_line(lines);
  if (identifier != "#?RADIANCE" && identifier != "#?RGBE") throw Refused{};
  bool format = false;
  for (std::string line = hdr_line(lines); !line.empty(); line = hdr_line(lines)) {
    format = format || line == "FORMAT=32-bit_rle_rgbe";
  }
  const std::string layout = hdr_line(lines);
  if (!format || layout.compare(0, 3, "-Y ") != 0) throw Refused{};
  char* end = nullptr;
  const int height = static_cast<int>(std::strtol(layout.c_str() + 3, &end, 10));
  while (*end == ' ') ++end;
  if (std::strncmp(end, "+X ", 3) != 0) throw Refused{};
  const int width = static_cast<int>(std::strtol(end + 3, nullptr, 10));
  if (width <= 0 || height <= 0) throw Refused{};
  check_sides(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  Reader pixels(bytes.substr(std::min(bytes.size(), lines.position())));
  walk_hdr_pixels(pixels, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  // Floats of three channels, a scan line, then the frame of 3 bytes a pixel beside them.
  const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  return DecodeCost{{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)},
                    count * 12 + count * 3 + static_cast<std::uint64_t>(width) * 4 + kDecoderStateBytes};
}

// ---- The formats ----

struct Format {
  std::string_view signature;
  std::optional<DecodeCost> (*cost)(std::string_view bytes);
};

// Told apart by their first bytes, as the decoder tells them. JPEG may have fill bytes
// before its start marker; its walk checks the marker itself. libwebp reads its own
// headers: what its decoding takes is told by the WebP module.
constexpr std::array<Format, 7> kFormats = {{
    {"\x89PNG\r\n\x1a\n", png_cost},
    {"\xFF", jpeg_cost},
    {"BM", bmp_cost},
    {"P5", pnm_cost},
    {"P6", pnm_cost},
    {"#?", hdr_cost},
    {"RIFF", webp_decode_cost},
}};

}  // namespace

std::optional<DecodeCost> decode_cost(std::string_view bytes) {
  for (const Format& format : kFormats) {
    if (!bytes.starts_with(format.signature)) continue;
    std::optional<DecodeCost> cost;
    try {
      cost = format.cost(bytes);
    } catch (const Refused&) {
      return std::nullopt;
    }
    // The decoder's own header reader must find the same size.
    const std::optional<ImageSize> declared = declared_image_size(bytes);
    if (!cost || !declared || declared->width != cost->size.width || declared->height != cost->size.height) {
      return std::nullopt;
    }
    return cost;
  }
  return std::nullopt;
}

bool decodable(const DecodeCost& cost) {
  return decodable_size(cost.size) && cost.peak_bytes <= kMaxDecodeBytes;
}

}  // namespace ostrelo::ocr
