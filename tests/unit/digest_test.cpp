#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace ostrelo
