// Runs in the Linux suite (OpenSSL) and in the Windows test program under Wine (CNG):
// both must give the same digests.
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace ostrelo {
namespace {

struct DigestCase {
  std::string name;
  std::string input;
  const char* sha256_hex;
  const char* md5_hex;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class Digests : public testing::TestWithParam<DigestCase> {};

TEST_P(Digests, MatchKnownValues) {
  EXPECT_EQ(digest::sha256_hex(GetParam().input), GetParam().sha256_hex);
  EXPECT_EQ(digest::to_hex(digest::sha256(GetParam().input)), GetParam().sha256_hex);
  EXPECT_EQ(digest::md5_hex(GetParam().input), GetParam().md5_hex);
  EXPECT_EQ(digest::to_hex(digest::md5(GetParam().input)), GetParam().md5_hex);
}

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// The FIPS 180 and RFC 1321 examples, UTF-8 text, every byte value (a signed char taken
// for a length or an index would show here), a million bytes, and a Baidu signature.
INSTANTIATE_TEST_SUITE_P(
    Table, Digests,
    testing::Values(
        DigestCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                   "d41d8cd98f00b204e9800998ecf8427e"},
        DigestCase{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                   "900150983cd24fb0d6963f7d28e17f72"},
        DigestCase{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
                   "8215ef0796a20bcaaae116d3876c664a"},
        DigestCase{"utf8", "字幕", "60033a3bf561e656bd4d70070fba680e0fc1ecd08117e38656e14dad3a1b0a60",
                   "a8c3cc44b5b0799a6614b8207485317b"},
        DigestCase{"every_byte", all_bytes(),
                   "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880",
                   "e2c865db4162bed963bfaa9ef6ac18f0"},
        DigestCase{"a_million_a", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
                   "7707d6ae4e027c70eea2a935c2296f21"},
        DigestCase{"baidu_sign", "2015063000000001apple143566028812345678",
                   "d2f135f7a49ed53a2c8cb0e10f9e0dfc1a00bccb429c136fa9f939f2d14fccc6",
                   "f89f9594663708c1605f3d736d01d2d4"}),
    [](const auto& info) { return info.param.name; });

// Each thread reuses one digest context across calls and algorithms: no digest may carry
// state into the next, on the same thread or beside others.
TEST(Digest, CallsOfBothAlgorithmsFromSeveralThreadsDoNotDisturbEachOther) {
  constexpr const char* kSha256Abc =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  constexpr const char* kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";
  constexpr const char* kMd5Empty = "d41d8cd98f00b204e9800998ecf8427e";
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (digest::sha256_hex("abc") != kSha256Abc) ++wrong;
        if (digest::md5_hex("abc") != kMd5Abc) ++wrong;
        if (digest::md5_hex("") != kMd5Empty) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(RandomBytes, GivesTheCountAskedForAndNewBytesEachTime) {
  EXPECT_EQ(digest::random_bytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string bytes = digest::random_bytes(16);
    EXPECT_EQ(bytes.size(), 16u);
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace ostrelo
