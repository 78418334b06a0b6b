// Clip decoding of the speech recognition manager: Base64, the WAV reader and the
// conversion to mono float samples.
#include <gtest/gtest.h>

#include "asr/asr_manager.hpp"
#include "asr_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using asr::ASRManager;

std::string le32(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A file whose data chunk declares `declared` bytes but holds `body`.
std::string wav_with_data_size(std::uint32_t declared, const std::string& body) {
  const std::string fmt = fmt_body(1, 1, 16);
  // The RIFF size is taken from the bytes really written, "WAVE" included, so that a wrong
  // `declared` is the only false size in the file and the reader's complaint can come from nothing
  // else.
  std::string chunks = "WAVE";
  chunks += "fmt " + le32(static_cast<std::uint32_t>(fmt.size())) + fmt;
  chunks += "data" + le32(declared) + body;
  return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size())) + chunks;
}

// The extensible form of "fmt ": the plain 16 bytes, then the extension with its
// sub-format code.
std::string extensible_fmt_body(std::uint16_t sub_format) {
  // 0xFFFE marks the extensible form, in which the real format code is the first two bytes of the
  // sub-format GUID.
  std::string body = fmt_body(0xFFFE, 1, 16);
  // The length is passed because the literal holds a zero byte, at which a plain C string would
  // end. The 22 bytes are 2 of valid bits, 4 of channel mask and 16 of GUID.
  body += std::string("\x16\x00", 2);      // extension size 22
  body += std::string("\x10\x00", 2);      // valid bits
  body += std::string(4, '\0');            // channel mask
  body += static_cast<char>(sub_format & 0xFF);
  body += static_cast<char>(sub_format >> 8);
  body += std::string(14, '\x01');         // rest of the sub-format GUID
  return body;
}

std::string with_rate(std::string file, std::uint32_t rate) {
  // Offset 24 is 12 bytes of RIFF header, 8 of chunk header, then 2 of format code and 2 of
  // channel count, so "fmt " must be the first chunk. Replacing 4 bytes by 4 leaves all sizes
  // true.
  return file.replace(24, 4, le32(rate));  // the rate field of the first "fmt " chunk
}

std::string with_riff_size(std::string file, std::uint32_t size) { return file.replace(4, 4, le32(size)); }

// A file whose last chunk declares `declared` bytes, more than it holds.
std::string with_last_chunk_size(std::string file, std::size_t chunk_at, std::uint32_t declared) {
  // `chunk_at` is the offset of the chunk's four-letter name; its size field comes right after the
  // name.
  return file.replace(chunk_at + 4, 4, le32(declared));
}

std::vector<float> scaled(const std::vector<int>& values) {
  std::vector<float> out;
  // A 16-bit value divided by 32768 is exact in a float, which lets the tests compare with
  // EXPECT_EQ and no tolerance: -32768 gives -1.0.
  for (int value : values) out.push_back(static_cast<float>(value / 32768.0));
  return out;
}

struct DecodedCase {
  const char* name;
  std::string file;
  std::vector<int> samples;  // before the division by 32768
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const DecodedCase& c, std::ostream* os) { *os << c.name; }

class ClipDecoding : public testing::TestWithParam<DecodedCase> {};

TEST_P(ClipDecoding, GivesMonoSamplesDividedBy32768) {
  const auto samples = ASRManager::_wav_base64_to_float32(base64_encode(GetParam().file));
  EXPECT_EQ(samples, scaled(GetParam().samples));
}

// Channels are averaged per frame and the mean is cut toward zero: 1 and 2 give 1, -1 and -2 give
// -1, and -32768 with -32767 gives -32767, where rounding down would give -2 and -32768 for the
// negative pairs. In the partial frame case 4 and 6 give 5 and the lone 8 is dropped. The "x"
// after the last chunk lies outside the declared RIFF size.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipDecoding,
    testing::Values(
        DecodedCase{"mono_full_range", wav16(1, {0, 1, -1, 32767, -32768}), {0, 1, -1, 32767, -32768}},
        DecodedCase{"stereo_mean_truncated_toward_zero", wav16(2, {1, 2, -1, -2, 3, 3, -32768, -32767}),
                    {1, -1, 3, -32767}},
        DecodedCase{"three_channels", wav16(3, {1, 1, 2, -1, -1, -2}), {1, -1}},
        DecodedCase{"partial_last_frame_dropped", wav16(2, {4, 6, 8}), {5}},
        DecodedCase{"eight_channels", wav16(8, {8, 8, 8, 8, 8, 8, 8, 8}), {8}},
        DecodedCase{"riff_size_beyond_the_file", with_riff_size(wav16(1, {3}), 0xFFFFFFFF), {3}},
        DecodedCase{"sample_rate_not_read", with_rate(wav16(1, {7, -7}), 44100), {7, -7}},
        DecodedCase{"extra_chunks_before_data",
                    riff_wave({{"fmt ", fmt_body(1, 1, 16)}, {"LIST", "INFOISFT"}, {"fact", "1234"},
                               {"data", pcm16({5, 6})}}),
                    {5, 6}},
        DecodedCase{"odd_sized_chunk_with_pad_byte",
                    riff_wave({{"junk", "odd"}, {"fmt ", fmt_body(1, 1, 16)}, {"data", pcm16({9})}}),
                    {9}},
        DecodedCase{"odd_sized_chunk_without_pad_byte_at_the_end",
                    riff_wave({{"fmt ", fmt_body(1, 1, 16)}, {"data", pcm16({9})}}) + "x", {9}},
        DecodedCase{"extensible_pcm", riff_wave({{"fmt ", extensible_fmt_body(1)}, {"data", pcm16({2})}}), {2}}));

TEST(ClipDecodingText, SkipsLineBreaksInTheBase64) {
  std::string text = base64_encode(wav16(1, {3, 4}));
  text.insert(8, "\r\n");
  // The position counts the two characters just inserted, so this break falls after 18 characters
  // of the original text, inside a group of four, while the first one falls between two groups.
  text.insert(20, "\n");
  EXPECT_EQ(ASRManager::_wav_base64_to_float32(text), scaled({3, 4}));
}

// Holds the encoded text rather than the file, so that a case can also hand over Base64 that is
// itself malformed.
struct RefusedCase {
  const char* name;
  std::string text;  // the Base64 text handed over
  std::string message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ClipRefused : public testing::TestWithParam<RefusedCase> {};

// Only std::invalid_argument is caught, so an exception of another type fails the test too. FAIL
// is reached when the clip decodes after all.
TEST_P(ClipRefused, FailsWithTheReason) {
  try {
    ASRManager::_wav_base64_to_float32(GetParam().text);
    FAIL() << "decoded";
  } catch (const std::invalid_argument& e) {
    // The whole message is compared, so the byte and channel counts in it are checked as well.
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// A frame takes 2 bytes per channel, hence "2 of 4 bytes" for one stereo sample. The offset 36 is
// where the chunk after "fmt " begins: 12 + 8 + 16. Bytes appended behind riff_wave's result are
// not covered by its RIFF size, so a complete data chunk there still counts as missing. The
// extensible float case expects the sub-format 3 in the message, not 0xFFFE. The widths are given
// in bytes, so 24 bits read as 3.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipRefused,
    testing::Values(
        RefusedCase{"incomplete_base64", "UklGRg", "Incorrect padding"},
        RefusedCase{"empty", "", "file is too short for a RIFF header"},
        RefusedCase{"truncated_header", base64_encode(wav16(1, {1}).substr(0, 10)),
                    "file is too short for a RIFF header"},
        RefusedCase{"not_riff", base64_encode("RIFX" + wav16(1, {1}).substr(4)), "file does not start with RIFF id"},
        RefusedCase{"not_wave", base64_encode(wav16(1, {1}).replace(8, 4, "AVI ")), "not a WAVE file"},
        RefusedCase{"no_fmt_chunk", base64_encode(riff_wave({{"data", pcm16({1})}})), "data chunk before fmt chunk"},
        RefusedCase{"no_data_chunk", base64_encode(riff_wave({{"fmt ", fmt_body(1, 1, 16)}})),
                    "fmt chunk and/or data chunk missing"},
        RefusedCase{"chunk_header_cut_short",
                    base64_encode(riff_wave({{"fmt ", fmt_body(1, 1, 16)}}) + "dat"),
                    "fmt chunk and/or data chunk missing"},
        RefusedCase{"data_chunk_longer_than_the_file", base64_encode(wav_with_data_size(100, "abcd")),
                    "data chunk is cut short: 100 bytes declared, 4 present"},
        RefusedCase{"chunk_before_data_longer_than_the_file",
                    base64_encode(with_last_chunk_size(riff_wave({{"fmt ", fmt_body(1, 1, 16)}, {"LIST", "ab"}}),
                                                       36, 50)),
                    "a chunk is cut short: 50 bytes declared, 2 present"},
        RefusedCase{"data_after_the_riff_chunk",
                    base64_encode(riff_wave({{"fmt ", fmt_body(1, 1, 16)}}) + "data" + le32(2) + pcm16({1})),
                    "fmt chunk and/or data chunk missing"},
        RefusedCase{"riff_size_0", base64_encode(with_riff_size(wav16(1, {1, 2}), 0)),
                    "RIFF chunk is too short: 0 bytes declared"},
        RefusedCase{"empty_data_chunk", base64_encode(wav16(1, {})),
                    "data chunk holds no whole frame (0 of 2 bytes)"},
        RefusedCase{"one_byte_data_chunk",
                    base64_encode(riff_wave({{"fmt ", fmt_body(1, 1, 16)}, {"data", "\x01"}})),
                    "data chunk holds no whole frame (1 of 2 bytes)"},
        RefusedCase{"stereo_data_chunk_of_one_sample", base64_encode(wav16(2, {7})),
                    "data chunk holds no whole frame (2 of 4 bytes)"},
        RefusedCase{"nine_channels", base64_encode(wav16(9, {1, 2, 3, 4, 5, 6, 7, 8, 9})),
                    "too many channels: 9 (at most 8)"},
        RefusedCase{"65535_channels", base64_encode(riff_wave({{"fmt ", fmt_body(1, 65535, 16)}, {"data", "ab"}})),
                    "too many channels: 65535 (at most 8)"},
        RefusedCase{"fmt_chunk_too_short", base64_encode(riff_wave({{"fmt ", fmt_body(1, 1, 16).substr(0, 14)},
                                                                   {"data", pcm16({1})}})),
                    "fmt chunk is too short"},
        RefusedCase{"float_samples", base64_encode(riff_wave({{"fmt ", fmt_body(3, 1, 32)}, {"data", "abcd"}})),
                    "unknown format: 3"},
        RefusedCase{"extensible_float", base64_encode(riff_wave({{"fmt ", extensible_fmt_body(3)}, {"data", "ab"}})),
                    "unknown format: 3"},
        RefusedCase{"no_channels", base64_encode(riff_wave({{"fmt ", fmt_body(1, 0, 16)}, {"data", "ab"}})),
                    "bad # of channels"},
        RefusedCase{"8_bit", base64_encode(wav_of_width(8, 4)), "expect 16-bit WAV, got sample_width=1"},
        RefusedCase{"24_bit", base64_encode(wav_of_width(24, 4)), "expect 16-bit WAV, got sample_width=3"},
        RefusedCase{"32_bit", base64_encode(wav_of_width(32, 4)), "expect 16-bit WAV, got sample_width=4"}));

}  // namespace
}  // namespace ostrelo
