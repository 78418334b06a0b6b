#include "asr/wav_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/little_endian.hpp"

namespace ostrelo::asr {
namespace {

using little_endian::u16_at;
using little_endian::u32_at;

constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::size_t kPlainFormatBytes = 16;
constexpr std::size_t kExtensibleFormatBytes = 40;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// More than any microphone or recording the extension makes; a header beyond it is not
// a clip.
constexpr int kMaxChannels = 8;

struct Format {
  int channels = 0;
  int sample_width = 0;
};

// The sample format of a "fmt " chunk's body: integer PCM, plain or in the extensible
// form whose sub-format says PCM.
Format read_format(std::string_view body) {
  if (body.size() < kPlainFormatBytes) throw WavError("fmt chunk is too short");
  std::uint16_t tag = u16_at(body, 0);
  if (tag == kFormatExtensible && body.size() >= kExtensibleFormatBytes) tag = u16_at(body, 24);
  if (tag != kFormatPcm) throw WavError(fmt::format("unknown format: {}", tag));
  const int channels = u16_at(body, 2);
  const int bits = u16_at(body, 14);
  if (channels == 0) throw WavError("bad # of channels");
  if (channels > kMaxChannels) {
    throw WavError(fmt::format("too many channels: {} (at most {})", channels, kMaxChannels));
  }
  if (bits == 0) throw WavError("bad sample width");
  return Format{channels, (bits + 7) / 8};
}

std::string_view chunk_name(std::string_view id) {
  if (id == "data") return "data";
  if (id == "fmt ") return "fmt";
  return "a";
}

// The clip of a data chunk's body, without a last frame that is not whole. A chunk
// without one whole frame holds no sound at all.
WavClip clip_of(const Format& format, std::string_view data) {
  const std::size_t frame_bytes =
      static_cast<std::size_t>(format.channels) * static_cast<std::size_t>(format.sample_width);
  if (data.size() < frame_bytes) {
    throw WavError(fmt::format("data chunk holds no whole frame ({} of {} bytes)", data.size(),
                               frame_bytes));
  }
  return WavClip{format.channels, format.sample_width,
                 data.substr(0, data.size() / frame_bytes * frame_bytes)};
}

// The file up to the end of its RIFF chunk as the header declares it: the chunks of the
// WAVE form lie inside it, and bytes after it are not part of the clip. A size beyond the
// file (a writer that could not go back to fill it in) ends at the file's end.
std::string_view riff_chunk(std::string_view file) {
  constexpr std::size_t kFormIdBytes = 4;
  const std::uint32_t declared = u32_at(file, 4);
  if (declared < kFormIdBytes) {
    throw WavError(fmt::format("RIFF chunk is too short: {} bytes declared", declared));
  }
  return file.substr(0, kChunkHeaderBytes + std::min<std::size_t>(declared, file.size() - kChunkHeaderBytes));
}

}  // namespace

WavClip read_wav(std::string_view whole_file) {
  if (whole_file.size() < 12) throw WavError("file is too short for a RIFF header");
  if (whole_file.substr(0, 4) != "RIFF") throw WavError("file does not start with RIFF id");
  const std::string_view file = riff_chunk(whole_file);
  if (file.substr(8, 4) != "WAVE") throw WavError("not a WAVE file");

  std::optional<Format> format;
  std::size_t at = 12;
  while (file.size() - at >= kChunkHeaderBytes) {
    const std::string_view id = file.substr(at, 4);
    const std::uint32_t declared = u32_at(file, at + 4);
    const std::size_t start = at + kChunkHeaderBytes;
    const std::size_t present = file.size() - start;
    if (id == "data" && !format) throw WavError("data chunk before fmt chunk");
    if (declared > present) {
      throw WavError(fmt::format("{} chunk is cut short: {} bytes declared, {} present",
                                 chunk_name(id), declared, present));
    }
    if (id == "data") return clip_of(*format, file.substr(start, declared));
    if (id == "fmt ") format = read_format(file.substr(start, declared));
    const std::size_t padded = static_cast<std::size_t>(declared) + (declared & 1u);
    at = start + std::min(padded, present);
  }
  throw WavError("fmt chunk and/or data chunk missing");
}

}  // namespace ostrelo::asr
