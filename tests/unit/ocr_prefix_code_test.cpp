// The canonical prefix codes that the PNG walk and the lossless WebP reader share: the
// codes that lengths give, read from a stream lowest bit first, each code highest bit
// first, and what the lengths leave unused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ocr/prefix_code.hpp"

namespace ostrelo::ocr {
namespace {

using Table = PrefixCodeTable<32>;

Table table_of(const std::vector<std::uint8_t>& lengths) {
  return Table(lengths.data(), static_cast<int>(lengths.size()));
}

// The bits of `code` ("0" and "1", first bit first) as they stand in a stream read from
// the lowest bit up.
std::uint32_t ahead_of(const std::string& code) {
  std::uint32_t ahead = 0;
  for (std::size_t bit = 0; bit < code.size(); ++bit) ahead |= static_cast<std::uint32_t>(code[bit] == '1') << bit;
  return ahead;
}

struct CodeCase {
  const char* name;
  std::vector<std::uint8_t> lengths;
  int symbol;
  std::string code;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class PrefixCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(PrefixCodes, FindTheSymbolOfEachCode) {
  const Table table = table_of(GetParam().lengths);
  const Table::Found found = table.find(ahead_of(GetParam().code));
  EXPECT_EQ(found.symbol, GetParam().symbol);
  EXPECT_EQ(found.length, static_cast<int>(GetParam().code.size()));
}

// Lengths 3, 3, 3, 3, 3, 2, 4, 4: the example of the deflate format's own description.
const std::vector<std::uint8_t> kEightSymbols = {3, 3, 3, 3, 3, 2, 4, 4};
// Lengths 1 to 14, then 15 twice: codes of a run of ones ended by a zero, but the last.
const std::vector<std::uint8_t> kUpToFifteenBits = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixCodes,
    ::testing::Values(CodeCase{"shortest_code", kEightSymbols, 5, "00"},
                      CodeCase{"first_of_a_length", kEightSymbols, 0, "010"},
                      CodeCase{"last_of_a_length", kEightSymbols, 4, "110"},
                      CodeCase{"longest_code", kEightSymbols, 7, "1111"},
                      CodeCase{"code_of_one_bit", kUpToFifteenBits, 0, "0"},
                      // Beyond the codes found in one table entry.
                      CodeCase{"code_of_ten_bits", kUpToFifteenBits, 9, "1111111110"},
                      CodeCase{"first_code_of_fifteen_bits", kUpToFifteenBits, 14, "111111111111110"},
                      CodeCase{"last_code_of_fifteen_bits", kUpToFifteenBits, 15, "111111111111111"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrefixCodeTable, FindsOnlyTheBitsThatACodeBegins) {
  const Table table = table_of(kEightSymbols);
  // The bits after a code do not change what it is.
  EXPECT_EQ(table.find(ahead_of("0101101")).symbol, 0);
  EXPECT_EQ(table.find(ahead_of("0101101")).length, 3);
  // A code that leaves codes unused: "1" begins none.
  EXPECT_EQ(table_of({1, 0}).find(ahead_of("1")).length, 0);
  EXPECT_EQ(table_of({0, 0}).find(0).length, 0);
}

TEST(PrefixCodeTable, TellsWhatTheLengthsLeaveUnused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> lengths;
    int coded;
    int unused;  // codes of 15 bits
  };
  const Case cases[] = {
      {"complete", kEightSymbols, 8, 0},
      {"complete_up_to_fifteen_bits", kUpToFifteenBits, 16, 0},
      {"no_code", {0, 0, 0}, 0, 1 << 15},
      {"one_code_of_one_bit", {0, 1, 0}, 1, 1 << 14},
      {"a_code_of_two_bits_unused", {2, 2, 2}, 3, 1 << 13},
      {"over_subscribed", {1, 1, 1}, 3, -(1 << 14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Table table = table_of(c.lengths);
    EXPECT_EQ(table.coded_symbols(), c.coded);
    EXPECT_EQ(table.unused_codes(), c.unused);
  }
}

}  // namespace
}  // namespace ostrelo::ocr
