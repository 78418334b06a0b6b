#include "ocr/image_size.hpp"

#include <charconv>
#include <cstdlib>

namespace ostrelo::ocr {
namespace {

// Reads fixed-size integers from the header bytes; every read is checked against the end.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}

  bool has(std::size_t offset, std::size_t count) const {
    // Subtracting after the first test keeps this free of overflow; offset + count could wrap
    // around for a huge offset and pass.
    return offset <= bytes_.size() && count <= bytes_.size() - offset;
  }
  bool starts_with(std::string_view prefix, std::size_t offset = 0) const {
    return has(offset, prefix.size()) && bytes_.substr(offset, prefix.size()) == prefix;
  }
  std::uint32_t byte(std::size_t offset) const {
    // The cast matters where char is signed: 0x89 would otherwise widen to 0xFFFFFF89 and spoil
    // the values assembled from it.
    return static_cast<unsigned char>(bytes_[offset]);
  }
  // n bytes from `offset`, most significant first (big endian) or last.
  std::uint64_t big(std::size_t offset, std::size_t n) const {
    // The bytes 02 80 give 0x0280, which is 640; little() reads the same number from 80 02.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = (value << 8) | byte(offset + i);
    return value;
  }
  std::uint64_t little(std::size_t offset, std::size_t n) const {
    std::uint64_t value = 0;
    for (std::size_t i = n; i > 0; --i) value = (value << 8) | byte(offset + i - 1);
    return value;
  }
  std::string_view view() const { return bytes_; }

 private:
  std::string_view bytes_;
};

using Size = std::optional<ImageSize>;

Size png_size(const Bytes& b) {
  // The 8-byte signature and the 4-byte chunk length come before "IHDR"; width and height follow
  // it directly.
  if (!b.starts_with("IHDR", 12) || !b.has(16, 8)) return std::nullopt;
  return ImageSize{b.big(16, 4), b.big(20, 4)};
}

bool is_frame_header(std::uint32_t marker) {
  // C4, C8 and CC lie inside the range but are not frame headers: they mark Huffman tables, a
  // reserved extension and arithmetic coding conditions.
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The first frame header (SOFn) among the segments before the image data.
Size jpeg_size(const Bytes& b) {
  // Skips the two-byte start-of-image marker that the caller has matched.
  std::size_t pos = 2;
  while (b.has(pos, 2)) {
    if (b.byte(pos) != 0xFF) return std::nullopt;
    const std::uint32_t marker = b.byte(pos + 1);
    if (marker == 0xFF) {  // fill byte
      // Moves by one byte only, because the second FF may itself be the start of the real marker.
      ++pos;
      continue;
    }
    pos += 2;
    // These markers stand alone with no length field, so the next marker follows at once.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA || !b.has(pos, 2)) return std::nullopt;
    const std::uint64_t length = b.big(pos, 2);
    // The length counts its own two bytes, so a smaller one is malformed; refusing it also ensures
    // that the loop moves forward.
    if (length < 2) return std::nullopt;
    if (is_frame_header(marker)) {
      // From pos: length (2 bytes), sample precision (1), height (2), width (2). Height comes
      // before width.
      if (!b.has(pos, 7)) return std::nullopt;
      return ImageSize{b.big(pos + 5, 2), b.big(pos + 3, 2)};
    }
    // This may land beyond the end of the data; the loop condition then ends the search without a
    // size.
    pos += length;
  }
  return std::nullopt;
}

Size webp_size(const Bytes& b) {
  if (!b.starts_with("WEBP", 8)) return std::nullopt;
  if (b.starts_with("VP8 ", 12)) {
    if (!b.has(23, 7) || !b.starts_with("\x9d\x01\x2a", 23)) return std::nullopt;
    // Each side has 14 bits; the top two bits of each field hold a scaling hint and are masked
    // off.
    return ImageSize{b.little(26, 2) & 0x3FFF, b.little(28, 2) & 0x3FFF};
  }
  if (b.starts_with("VP8L", 12)) {
    if (!b.has(20, 5) || b.byte(20) != 0x2F) return std::nullopt;
    const std::uint64_t bits = b.little(21, 4);
    // Both sides are packed into one 32-bit value as 14-bit numbers less one, so a stored 639
    // means 640.
    return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (b.starts_with("VP8X", 12)) {
    if (!b.has(24, 6)) return std::nullopt;
    return ImageSize{b.little(24, 3) + 1, b.little(27, 3) + 1};
  }
  return std::nullopt;
}

Size bmp_size(const Bytes& b) {
  if (!b.has(14, 4)) return std::nullopt;
  // The header's own size, its first field, tells which layout follows.
  const std::uint64_t header = b.little(14, 4);
  if (header == 12) {  // the old OS/2 header: 16-bit sides
    if (!b.has(18, 4)) return std::nullopt;
    return ImageSize{b.little(18, 2), b.little(20, 2)};
  }
  if (header < 16 || !b.has(18, 8)) return std::nullopt;
  const auto width = static_cast<std::int32_t>(b.little(18, 4));
  const auto height = static_cast<std::int32_t>(b.little(22, 4));  // negative: top-down rows
  if (width <= 0) return std::nullopt;
  // Widening before taking the absolute value matters for -2147483648, whose positive form does
  // not fit in 32 bits. A height of -480 gives 480.
  return ImageSize{static_cast<std::uint64_t>(width),
                   static_cast<std::uint64_t>(std::llabs(static_cast<long long>(height)))};
}

Size sun_raster_size(const Bytes& b) {
  if (!b.has(4, 8)) return std::nullopt;
  return ImageSize{b.big(4, 4), b.big(8, 4)};
}

// The blank-separated words of a text header, '#' starting a comment to the end of a line.
class HeaderWords {
 public:
  HeaderWords(std::string_view text, std::size_t start) : text_(text), pos_(start) {}

  std::optional<std::string_view> next() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (is_blank(c)) {
        ++pos_;
      } else {
        break;
      }
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !is_blank(text_[pos_]) && text_[pos_] != '#') ++pos_;
    // The loop above stops at a word or at the end of the text, so an empty word means that
    // nothing is left.
    if (start == pos_) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }

  std::optional<std::uint64_t> next_number() {
    const auto word = next();
    return word ? parse_number(*word) : std::nullopt;
  }

  static std::optional<std::uint64_t> parse_number(std::string_view word) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be digits and fit in 64 bits: "640x", "-1" and an overflowing number are
    // all refused.
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

  std::string_view text_;
  std::size_t pos_;
};

// PBM, PGM, PPM (P1 to P6) and PFM (PF, Pf): magic, width, height.
Size pnm_size(const Bytes& b) {
  // Starts after the two magic characters; "P6\n# note\n640 480" gives 640 and 480.
  HeaderWords words(b.view(), 2);
  const auto width = words.next_number();
  const auto height = words.next_number();
  if (!width || !height) return std::nullopt;
  return ImageSize{*width, *height};
}

// PAM (P7): "WIDTH n" and "HEIGHT n" lines up to "ENDHDR". A side given twice is no size:
// which of the two a decoder takes is its own affair.
Size pam_size(const Bytes& b) {
  HeaderWords words(b.view(), 2);
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  while (const auto word = words.next()) {
    if (*word == "ENDHDR") break;
    if (*word == "WIDTH" || *word == "HEIGHT") {
      std::optional<std::uint64_t>& side = *word == "WIDTH" ? width : height;
      if (side) return std::nullopt;
      side = words.next_number();
      if (!side) return std::nullopt;
    }
  }
  if (!width || !height) return std::nullopt;
  return ImageSize{*width, *height};
}

// Radiance HDR: header lines, an empty line, then the resolution, e.g. "-Y 480 +X 640".
Size hdr_size(const Bytes& b) {
  const std::string_view text = b.view();
  const std::size_t blank_line = text.find("\n\n");
  if (blank_line == std::string_view::npos) return std::nullopt;
  HeaderWords words(text, blank_line + 2);
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  // The two axes may come in either order and with either sign. Naming the same axis twice leaves
  // the other empty, so no size is returned.
  for (int axis = 0; axis < 2; ++axis) {
    const auto name = words.next();
    const auto value = words.next_number();
    if (!name || !value || name->size() != 2 || ((*name)[0] != '+' && (*name)[0] != '-')) {
      return std::nullopt;
    }
    if ((*name)[1] == 'Y') height = value;
    if ((*name)[1] == 'X') width = value;
  }
  if (!width || !height) return std::nullopt;
  return ImageSize{*width, *height};
}

bool blank_at(const Bytes& b, std::size_t offset) {
  if (!b.has(offset, 1)) return false;
  const char c = b.view()[offset];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<ImageSize> declared_image_size(std::string_view bytes) {
  const Bytes b(bytes);
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return png_size(b);
  if (b.starts_with("\xff\xd8\xff")) return jpeg_size(b);
  if (b.starts_with("RIFF")) return webp_size(b);
  if (b.starts_with("BM")) return bmp_size(b);
  if (b.starts_with("\x59\xa6\x6a\x95")) return sun_raster_size(b);
  // TIFF is not read: a directory may give its size tags twice, and the decoder takes the
  // first where a reader of the last would let a huge picture through; so a TIFF falls
  // under "any other bytes".
  if (b.starts_with("#?RADIANCE\n") || b.starts_with("#?RGBE\n")) return hdr_size(b);
  if (b.starts_with("P") && blank_at(b, 2)) {
    const char kind = bytes[1];
    if (kind >= '1' && kind <= '6') return pnm_size(b);
    if (kind == 'F' || kind == 'f') return pnm_size(b);
    if (kind == '7') return pam_size(b);
  }
  return std::nullopt;
}

bool decodable_size(const ImageSize& size) {
  // Each side is limited before the product is taken, so it stays within 64 bits. Sides of 2^32
  // each would otherwise multiply to 0 and pass.
  return size.width > 0 && size.height > 0 && size.width <= kMaxImagePixels &&
         size.height <= kMaxImagePixels && size.width * size.height <= kMaxImagePixels;
}

}  // namespace ostrelo::ocr
