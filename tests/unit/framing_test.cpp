/*
 * Checks two decisions taken from the text of request headers, with no connection involved. One
 * says how the body is framed according to its transfer codings, and the other whether a Host
 * value names this machine. Both are plain functions from text to verdict, so each is covered by a
 * table.
 */
#include "http/framing.hpp"

#include <gtest/gtest.h>

namespace ostrelo::http {
namespace {

struct CodingCase {
  const char* name;
  // One entry for each header field, in the order received; an empty list means the header is
  // absent.
  std::vector<std::string_view> fields;
  TransferCoding verdict;
};

void PrintTo(const CodingCase& c, std::ostream* os) { *os << c.name; }

class TransferCodings : public testing::TestWithParam<CodingCase> {};

TEST_P(TransferCodings, OnlyChunkedAloneIsRead) {
  EXPECT_EQ(judge_transfer_codings(GetParam().fields), GetParam().verdict);
}

// Several fields count as one list, so "gzip" and "chunked" in two fields give the same verdict as
// "gzip, chunked" in one. Chunked has to come last and only once, because it marks where the body
// ends; otherwise the message is malformed. Other codings are understood but not supported. A
// field that is present with no coding in it is malformed, unlike an absent one.
INSTANTIATE_TEST_SUITE_P(
    Table, TransferCodings,
    testing::Values(CodingCase{"absent", {}, TransferCoding::none},
                    CodingCase{"chunked", {"chunked"}, TransferCoding::chunked},
                    CodingCase{"chunked_any_case_and_blanks", {" Chunked "}, TransferCoding::chunked},
                    CodingCase{"empty_elements_skipped", {", chunked"}, TransferCoding::chunked},
                    CodingCase{"gzip", {"gzip"}, TransferCoding::not_implemented},
                    CodingCase{"identity", {"identity"}, TransferCoding::not_implemented},
                    CodingCase{"gzip_then_chunked", {"gzip, chunked"}, TransferCoding::not_implemented},
                    CodingCase{"gzip_then_chunked_in_two_fields", {"gzip", "chunked"},
                               TransferCoding::not_implemented},
                    CodingCase{"chunked_not_last", {"chunked, gzip"}, TransferCoding::malformed},
                    CodingCase{"chunked_in_a_first_field", {"chunked", "gzip"}, TransferCoding::malformed},
                    CodingCase{"chunked_twice", {"chunked", "chunked"}, TransferCoding::malformed},
                    CodingCase{"empty_value", {""}, TransferCoding::malformed},
                    CodingCase{"only_commas", {" , ,"}, TransferCoding::malformed}),
    [](const auto& info) { return std::string(info.param.name); });

struct HostCase {
  const char* host;
  bool loopback;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.host; }

class HostField : public testing::TestWithParam<HostCase> {};

TEST_P(HostField, NamesThisMachineOrNot) {
  EXPECT_EQ(names_loopback_host(GetParam().host), GetParam().loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostField,
    testing::Values(HostCase{"127.0.0.1:8790", true}, HostCase{"127.0.0.1", true},
                    HostCase{"127.5.6.7:1", true}, HostCase{"localhost", true},
                    HostCase{"LocalHost:8790", true}, HostCase{"[::1]:8790", true},
                    HostCase{"[::1]", true}, HostCase{"evil.example:8790", false},
                    HostCase{"evil.example", false}, HostCase{"127.0.0.1.evil.example", false},
                    HostCase{"localhost.evil.example", false}, HostCase{"10.0.0.1:8790", false},
                    HostCase{"::1", false}, HostCase{"[::1]x", false}, HostCase{"[::1", false},
                    HostCase{"127.0.0.1:", false}, HostCase{"127.0.0.1:80a", false},
                    HostCase{"", false}, HostCase{"[::2]:8790", false}));

}  // namespace
}  // namespace ostrelo::http
