/*
 * Runs tables of named cases through base64::decode and base64::encode, and joins the two in a
 * round trip. Each table row becomes one parameterized test that compares exact bytes or text.
 * Input that decode must refuse has its own table, where the exception's message is compared too.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace ostrelo {
namespace {

struct DecodeCase {
  const char* name;
  std::string_view text;
  std::string_view bytes;
};

// GoogleTest finds this by the argument's namespace and prints the case name in a failure instead
// of the struct's raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesTheBytes) {
  EXPECT_EQ(base64::decode(GetParam().text), GetParam().bytes);
}

// Characters outside the alphabet are skipped, so "TW\r\nFu\nTW E=" reads as TWFu and TWE=, giving
// "Man" and "Ma". Padding that completes a group ends the reading, while the lone '=' in "T=WFu"
// comes too early and is passed over. The bytes of every_value need an explicit length because
// they contain a zero.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    testing::Values(DecodeCase{"empty", "", ""},
                    DecodeCase{"whole_groups", "TWFu", "Man"},
                    DecodeCase{"two_pads", "TQ==", "M"},
                    DecodeCase{"one_pad", "TWE=", "Ma"},
                    DecodeCase{"every_value", "+/+/AP8=", std::string_view("\xfb\xff\xbf\x00\xff", 5)},
                    DecodeCase{"broken_over_lines", "TW\r\nFu\nTW E=", "ManMa"},
                    DecodeCase{"stray_characters", "T*W-F.u", "Man"},
                    DecodeCase{"data_after_padding_unread", "TQ==TWFu", "M"},
                    DecodeCase{"early_padding_skipped", "T=WFu", "Man"},
                    DecodeCase{"only_stray_characters", "\n \t", ""}));

struct EncodeCase {
  const char* name;
  std::string_view bytes;
  std::string_view text;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Base64Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Base64Encode, WritesTheStandardAlphabetWithPadding) {
  EXPECT_EQ(base64::encode(GetParam().bytes), GetParam().text);
}

// The test vectors of RFC 4648, the two last letters of the alphabet and the high bytes
// (a sign-extended byte would pick another letter), and a proxy's user and password.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Encode,
    testing::Values(EncodeCase{"empty", "", ""},
                    EncodeCase{"f", "f", "Zg=="},
                    EncodeCase{"fo", "fo", "Zm8="},
                    EncodeCase{"foo", "foo", "Zm9v"},
                    EncodeCase{"foob", "foob", "Zm9vYg=="},
                    EncodeCase{"fooba", "fooba", "Zm9vYmE="},
                    EncodeCase{"foobar", "foobar", "Zm9vYmFy"},
                    EncodeCase{"plus_and_slash", std::string_view("\xfb\xff\xbf\x00\xff", 5), "+/+/AP8="},
                    EncodeCase{"high_bytes", "\x80\xff", "gP8="},
                    EncodeCase{"credentials", "user:p@ss", "dXNlcjpwQHNz"}));

// A byte is appended after each check, so the string's size equals length. As 37 is odd, its
// multiples modulo 256 reach every byte value within 256 rounds.
TEST(Base64, EveryLengthAndByteReadsBackAsWritten) {
  std::string bytes;
  for (int length = 0; length < 300; ++length) {
    EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes) << "length " << length;
    bytes += static_cast<char>((length * 37) & 0xFF);
  }
}

struct RefusedCase {
  const char* name;
  std::string_view text;
  std::string_view message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Base64Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Base64Refused, AnIncompleteLastGroupFails) {
  try {
    base64::decode(GetParam().text);
    // FAIL records the failure and returns, so input that decodes without an exception cannot
    // pass.
    FAIL() << "decoded";
  } catch (const base64::DecodeError& e) {
    EXPECT_EQ(std::string_view(e.what()), GetParam().message);
  }
}

// TWE lacks one '=' and TQ= the second. TWFuT leaves one character over, whose six bits cannot
// fill a byte.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Refused,
    testing::Values(
        RefusedCase{"padding_missing", "TWE", "Incorrect padding"},
        RefusedCase{"one_pad_missing", "TQ=", "Incorrect padding"},
        RefusedCase{"one_character_over",
                    "TWFuT", "Invalid base64-encoded string: number of data characters (5) "
                             "cannot be 1 more than a multiple of 4"}));

}  // namespace
}  // namespace ostrelo
