#include "core/digest.hpp"

#include <gtest/gtest.h>

namespace ostrelo {
namespace {

struct DigestCase {
  std::string name;
  std::string input;
  const char* sha256_hex;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class Sha256 : public testing::TestWithParam<DigestCase> {};

TEST_P(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(digest::sha256_hex(GetParam().input), GetParam().sha256_hex);
  EXPECT_EQ(digest::to_hex(digest::sha256(GetParam().input)), GetParam().sha256_hex);
}

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sha256,
    testing::Values(
        DigestCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"utf8", "字幕", "60033a3bf561e656bd4d70070fba680e0fc1ecd08117e38656e14dad3a1b0a60"},
        DigestCase{"every_byte", all_bytes(),
                   "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrelo
