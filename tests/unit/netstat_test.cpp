/*
 * Feeds captured and hand-made netstat output to netstat_listening_pids and compares the process
 * ids it returns for a port. No command is run: each case pairs a text with a port, and a single
 * parameterised test checks the list, including its order. The bytes are kept in GBK because
 * decoding is part of what is tested.
 */
#include "platform/netstat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrelo::platform {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// "netstat -ano" of a Windows in Simplified Chinese: GBK titles, CR LF line breaks.
const std::string kSample =
    "\r\n\xBB\xEE\xB6\xAF\xC1\xAC\xBD\xD3\r\n\r\n"
    "  \xD0\xAD\xD2\xE9  \xB1\xBE\xB5\xD8\xB5\xD8\xD6\xB7          \xCD\xE2\xB2\xBF\xB5\xD8\xD6\xB7        "
    "\xD7\xB4\xCC\xAC           PID\r\n"
    "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1044\r\n"
    "  TCP    0.0.0.0:8765           0.0.0.0:0              LISTENING       13236\r\n"
    "  TCP    0.0.0.0:18765          0.0.0.0:0              LISTENING       7788\r\n"
    "  TCP    127.0.0.1:8791         0.0.0.0:0              LISTENING       20480\r\n"
    "  TCP    127.0.0.1:8791         127.0.0.1:50123        ESTABLISHED     20480\r\n"
    "  TCP    127.0.0.1:50123        127.0.0.1:8791         ESTABLISHED     9912\r\n"
    "  TCP    127.0.0.1:50200        127.0.0.1:8765         TIME_WAIT       0\r\n"
    "  TCP    [::]:8765              [::]:0                 LISTENING       13236\r\n"
    "  TCP    [::1]:8791             [::]:0                 LISTENING       20480\r\n"
    "  TCP    [::1]:8791             [::]:0                 LISTENING       20481\r\n"
    "  UDP    0.0.0.0:5353           *:*                                    2660\r\n";

// The output is held as raw bytes rather than UTF-8. An empty pids list means that no line
// qualifies, which is an ordinary answer and not an error.
struct NetstatCase {
  const char* name;
  std::string output;
  std::uint16_t port;
  std::vector<std::string> pids;
};

void PrintTo(const NetstatCase& c, std::ostream* os) { *os << c.name; }

class NetstatListeners : public testing::TestWithParam<NetstatCase> {};

TEST_P(NetstatListeners, TakesTheLastFieldOfListeningLinesOfThePort) {
  EXPECT_EQ(netstat_listening_pids(GetParam().output, GetParam().port), GetParam().pids);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetstatListeners,
    testing::Values(
        // Not the port that ends in the same digits, not a connection to the port.
        NetstatCase{"port_on_ipv4_and_ipv6_once", kSample, 8765, {"13236"}},
        NetstatCase{"every_listener_in_order", kSample, 8791, {"20480", "20481"}},
        NetstatCase{"nothing_listens", kSample, 8790, {}}, NetstatCase{"empty_output", "", 8765, {}},
        NetstatCase{"last_line_without_break", "  TCP    0.0.0.0:8765   0.0.0.0:0   LISTENING   42", 8765, {"42"}},
        NetstatCase{"pid_not_digits", "  TCP    0.0.0.0:8765   0.0.0.0:0   LISTENING   4x2\r\n", 8765, {}},
        NetstatCase{"no_pid_column", "  TCP    0.0.0.0:8765   0.0.0.0:0   LISTENING\r\n", 8765, {}},
        // The trail byte of a double-byte character is not the "L" of LISTENING.
        NetstatCase{"letters_inside_a_double_byte_character",
                    "  TCP    0.0.0.0:8765   0.0.0.0:0   \x81LISTENING   77\r\n",
                    8765,
                    {}},
        // A byte that does not decode is dropped, as the decoding drops it.
        NetstatCase{
            "undecodable_byte_dropped", "  TCP    0.0.0.0:8765   0.0.0.0:0   LISTEN\xFFING   78\r\n", 8765, {"78"}},
        NetstatCase{"ideographic_space_separates",
                    "  TCP    0.0.0.0:8765   0.0.0.0:0   LISTENING\xA1\xA1"
                    "79\r\n",
                    8765,
                    {"79"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo::platform
