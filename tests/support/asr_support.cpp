/*
 * Builds WAV files as byte strings and drives the controls of a loaded fake library. The
 * whole-file helpers join a format body and sample data through riff_wave, and numbers go through
 * append_le, so the bytes do not depend on the machine's byte order. The controls are looked up by
 * name at each call.
 */
#include "asr_support.hpp"

#include <stdexcept>

#include "core/base64.hpp"

namespace ostrelo::testing_support {
namespace {

void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The cast is unchecked: Fn must match the signature of the exported function.
template <typename Fn>
Fn control(const platform::SharedLibrary& library, const char* name) {
  const auto function = library.function(name);
  if (function == nullptr) throw std::runtime_error(std::string("the fake has no ") + name);
  return reinterpret_cast<Fn>(function);
}

}  // namespace

std::string riff_wave(const std::vector<WavChunk>& chunks) {
  std::string body = "WAVE";
  for (const auto& chunk : chunks) {
    body += chunk.id;
    append_le(body, chunk.body.size(), 4);
    body += chunk.body;
    // The chunk's size field leaves the padding out, but the size of the whole file includes it: a
    // 3-byte body takes 4 + 4 + 3 + 1 = 12 bytes.
    if (chunk.body.size() % 2 != 0) body += '\0';
  }
  std::string file = "RIFF";
  // Counts "WAVE" and the chunks, but not the 8 bytes of "RIFF" and the size itself.
  append_le(file, body.size(), 4);
  return file + body;
}

std::string fmt_body(std::uint16_t format_tag, std::uint16_t channels, std::uint16_t bits) {
  constexpr std::uint32_t kRate = 16000;
  // Bits are rounded up to whole bytes: 12 bits take 2. Two channels of 16 bits give a block of 4
  // bytes and 64000 bytes a second.
  const std::uint32_t block = channels * ((bits + 7u) / 8u);
  std::string body;
  append_le(body, format_tag, 2);
  append_le(body, channels, 2);
  append_le(body, kRate, 4);
  append_le(body, kRate * block, 4);
  append_le(body, block, 2);
  append_le(body, bits, 2);
  return body;
}

std::string pcm16(const std::vector<int>& samples) {
  std::string out;
  // A negative sample wraps to its two's complement form: -2 becomes FE FF.
  for (int sample : samples) append_le(out, static_cast<std::uint16_t>(sample), 2);
  return out;
}

std::string wav16(std::uint16_t channels, const std::vector<int>& samples) {
  return riff_wave({{"fmt ", fmt_body(1, channels, 16)}, {"data", pcm16(samples)}});
}

std::string wav_of_width(std::uint16_t bits, std::size_t frames) {
  return riff_wave({{"fmt ", fmt_body(1, 1, bits)}, {"data", std::string(frames * ((bits + 7u) / 8u), '\0')}});
}

std::string base64_encode(std::string_view bytes) { return base64::encode(bytes); }

FakeWhisperControls::FakeWhisperControls(const std::filesystem::path& library)
    : library_(platform::SharedLibrary::open(library)) {}

Json FakeWhisperControls::report() const {
  return Json::parse(control<const char* (*)()>(library_, "fake_whisper_report")());
}

void FakeWhisperControls::reset() const { control<void (*)()>(library_, "fake_whisper_reset")(); }

void FakeWhisperControls::hold(bool on) const {
  control<void (*)(int)>(library_, "fake_whisper_hold")(on ? 1 : 0);
}

}  // namespace ostrelo::testing_support
