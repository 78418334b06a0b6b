/*
 * Runs tables of cases against the decisions made when the program starts and is reached: the run
 * mode a command line selects, the log folder text of each platform, the framing and consuming of
 * native messages, the host used to reach a service, and the port taken from the settings. A suite
 * is a plain case struct, a fixture class and one TEST_P that feeds a single row to the function
 * and compares the result. The suites share no state. Message reading alone needs a stateful
 * helper, which plays the input stream and records how much of it was taken.
 */
#include "service/run_modes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "core/json_text.hpp"
#include "http/probe.hpp"
#include "service/native_messaging.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using service::RunMode;

struct ModeCase {
  const char* name;
  // The program name is not part of the list, so element 0 is the first real argument. That
  // matters for rows whose result depends on position. The views point into string literals, which
  // live as long as the program.
  std::vector<std::string_view> arguments;
  RunMode mode;
};

// GoogleTest finds this overload through argument-dependent lookup and prints the row's name when
// a case fails. The same holds for the other PrintTo functions below.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ModeSelection : public testing::TestWithParam<ModeCase> {};

// Taken together, the rows fix an order of precedence: a leading "-m pip" beats the mode flags
// after it, a browser start beats --unregister and --daemon, and --native-host and --unregister
// each beat --daemon. What matches nothing falls back to the launcher without an error.
TEST_P(ModeSelection, FlagsCountOnlyWhenExactAndNativeHostOrABrowserStartWins) {
  EXPECT_EQ(service::select_run_mode(GetParam().arguments), GetParam().mode);
}

// Position counts differently for the two kinds of browser start. An extension origin is
// recognised in second place too, while a manifest path counts only as the first argument: {"x",
// "/a/com.ostrelo.service.json"} gives the launcher. The manifest's file name must match as a
// whole, so a ".bak" ending or a folder of that name is not enough. select_run_mode is given no
// platform, so it has to accept both slash and backslash paths wherever the test runs.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeSelection,
    testing::Values(
        ModeCase{"no_arguments", {}, RunMode::launcher},
        ModeCase{"daemon", {"--daemon"}, RunMode::daemon},
        ModeCase{"native_host", {"--native-host"}, RunMode::native_host},
        ModeCase{"both_daemon_first", {"--daemon", "--native-host"}, RunMode::native_host},
        ModeCase{"both_native_host_first", {"--native-host", "--daemon"}, RunMode::native_host},
        ModeCase{"flag_among_other_arguments", {"x", "--daemon", "y"}, RunMode::daemon},
        ModeCase{"chromium_origin", {"chrome-extension://abcdefghijklmnop/"},
                 RunMode::native_host},
        ModeCase{"chromium_origin_and_window",
                 {"chrome-extension://abcdefghijklmnop/", "--parent-window=1234"},
                 RunMode::native_host},
        ModeCase{"chromium_origin_not_first", {"--parent-window=0", "chrome-extension://a/"},
                 RunMode::native_host},
        ModeCase{"chromium_origin_beats_daemon", {"--daemon", "chrome-extension://a/"},
                 RunMode::native_host},
        ModeCase{"chromium_prefix_alone", {"chrome-extension://"}, RunMode::native_host},
        ModeCase{"origin_of_another_kind", {"moz-extension://abc/"}, RunMode::launcher},
        ModeCase{"origin_prefix_in_upper_case", {"CHROME-EXTENSION://abc/"}, RunMode::launcher},
        ModeCase{"origin_prefix_inside", {"x-chrome-extension://abc/"}, RunMode::launcher},
        ModeCase{"firefox_manifest_path",
                 {"/home/u/.mozilla/native-messaging-hosts/com.ostrelo.service.json",
                  "ostrelo@example.org"},
                 RunMode::native_host},
        ModeCase{"firefox_windows_manifest_path",
                 {"C:\\Program Files\\Ostrelo\\com.ostrelo.service.json", "ostrelo@example.org"},
                 RunMode::native_host},
        ModeCase{"manifest_name_alone", {"com.ostrelo.service.json"}, RunMode::native_host},
        ModeCase{"manifest_path_not_first", {"x", "/a/com.ostrelo.service.json"},
                 RunMode::launcher},
        ModeCase{"another_manifest_name", {"/a/com.ostrelo.service.json.bak"}, RunMode::launcher},
        ModeCase{"manifest_name_in_a_folder_name", {"/a/com.ostrelo.service.json/x"},
                 RunMode::launcher},
        ModeCase{"unrelated_argument", {"--verbose"}, RunMode::launcher},
        ModeCase{"upper_case", {"--DAEMON", "--Native-Host"}, RunMode::launcher},
        ModeCase{"with_value", {"--daemon=1", "--native-host=yes"}, RunMode::launcher},
        ModeCase{"single_dash", {"-daemon", "-native-host"}, RunMode::launcher},
        ModeCase{"padded", {" --daemon", "--native-host "}, RunMode::launcher},
        ModeCase{"near_native_host_with_daemon", {"--native-host=1", "--daemon"},
                 RunMode::daemon},
        ModeCase{"unregister", {"--unregister"}, RunMode::unregister},
        ModeCase{"unregister_beats_daemon", {"--daemon", "--unregister"}, RunMode::unregister},
        // A browser never asks for it: its start stays a native host.
        ModeCase{"browser_start_beats_unregister", {"chrome-extension://a/", "--unregister"},
                 RunMode::native_host},
        ModeCase{"unregister_with_value", {"--unregister=1"}, RunMode::launcher},
        ModeCase{"pip_install", {"-m", "pip", "install", "-q", "uv"}, RunMode::pip_front_end},
        ModeCase{"pip_alone", {"-m", "pip"}, RunMode::pip_front_end},
        ModeCase{"pip_before_mode_flags", {"-m", "pip", "--native-host", "--daemon"},
                 RunMode::pip_front_end},
        ModeCase{"pip_not_first", {"--daemon", "-m", "pip"}, RunMode::daemon},
        ModeCase{"other_module", {"-m", "venv"}, RunMode::launcher},
        ModeCase{"module_flag_alone", {"-m"}, RunMode::launcher}),
    [](const auto& info) { return std::string(info.param.name); });

struct LabelCase {
  platform::Os os;
  const char* label;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.label; }

class LogsLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(LogsLabel, IsTheFixedTextOfThePlatform) {
  EXPECT_EQ(service::logs_label(GetParam().os), GetParam().label);
}

// %LOCALAPPDATA% and ~ stay unexpanded in the expected texts, so the result does not depend on the
// user or the environment of the machine. Without a name generator the rows are numbered 0 to 2,
// and PrintTo supplies the readable part.
INSTANTIATE_TEST_SUITE_P(
    Table, LogsLabel,
    testing::Values(LabelCase{platform::Os::windows, "%LOCALAPPDATA%\\Ostrelo\\logs"},
                    LabelCase{platform::Os::macos, "~/Library/Application Support/Ostrelo/logs"},
                    LabelCase{platform::Os::other, "~/.local/share/Ostrelo/logs"}));

struct FrameCase {
  const char* name;
  // Payload and frame are std::string and not C strings because a frame contains zero bytes, which
  // would end a C string early.
  std::string payload;
  std::string frame;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class NativeFrame : public testing::TestWithParam<FrameCase> {};

// The length counts the payload alone, without its own four bytes.
TEST_P(NativeFrame, LengthIsFourLittleEndianBytes) {
  EXPECT_EQ(service::native_frame(GetParam().payload), GetParam().frame);
}

// The prefixes are written with an explicit size of 4, since the constructor would otherwise stop
// at the first zero byte. Worked lengths: the "already_running" text has 29 bytes, 0x1D; 300 is
// 0x012C, sent as 2C 01 00 00; 70000 is 0x011170, sent as 70 11 01 00. The spaced dump puts a
// blank after the colon, and that blank is part of the count.
INSTANTIATE_TEST_SUITE_P(
    Table, NativeFrame,
    testing::Values(
        FrameCase{"already_running", json_text::dump_spaced(Json{{"status", "already_running"}}),
                  std::string("\x1D\0\0\0", 4) + R"({"status": "already_running"})"},
        FrameCase{"started", json_text::dump_spaced(Json{{"status", "started"}}),
                  std::string("\x15\0\0\0", 4) + R"({"status": "started"})"},
        FrameCase{"empty", "", std::string("\0\0\0\0", 4)},
        FrameCase{"over_one_byte_of_length", std::string(300, 'a'),
                  std::string("\x2C\x01\0\0", 4) + std::string(300, 'a')},
        FrameCase{"over_two_bytes_of_length", std::string(70000, 'b'),
                  std::string("\x70\x11\x01\0", 4) + std::string(70000, 'b')}),
    [](const auto& info) { return std::string(info.param.name); });

// Hands out the input at most `chunk` bytes per call and remembers how far it got.
struct ScriptedInput {
  std::string bytes;
  std::size_t chunk;
  std::size_t position = 0;
  std::optional<std::size_t> fail_at;  // the bytes up to here come, then reading fails

  // Returns 0 once all bytes are handed out, which the reader has to take as the end of input.
  std::size_t read(std::span<char> buffer) {
    const std::size_t limit = fail_at.value_or(bytes.size());
    // Reads are clipped to the limit below, so the position lands exactly on it and cannot jump
    // past. With fail_at 2 and a chunk of 3, the first call delivers 2 bytes and the second
    // throws.
    if (fail_at && position == limit) throw std::runtime_error("read failed");
    const std::size_t count = std::min({buffer.size(), chunk, limit - position});
    std::copy_n(bytes.data() + position, count, buffer.data());
    position += count;
    return count;
  }
};

struct IncomingCase {
  const char* name;
  std::string input;
  std::size_t consumed;  // bytes read when the message is done with
  // Rows that leave this out describe an input that ends normally.
  std::optional<std::size_t> fail_at = std::nullopt;
};

void PrintTo(const IncomingCase& c, std::ostream* os) { *os << c.name; }

// Shifts the bytes out lowest first, so the result is the same on a machine of any byte order:
// 200000 is 0x00030D40 and becomes 40 0D 03 00.
std::string header(std::uint32_t length) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

class IncomingMessage : public testing::TestWithParam<IncomingCase> {};

TEST_P(IncomingMessage, IsReadToItsEndAndNoFurther) {
  // One byte at a time splits both prefix and body, and 3 does not line up with the four-byte
  // prefix. A chunk of 1 MiB exceeds every row's input, so there the reader's own requests alone
  // decide how far it gets, and asking for too much shows in the position.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    ScriptedInput input{GetParam().input, chunk, 0, GetParam().fail_at};
    // A cut-off message and a failing read both have to end quietly, so the exception thrown by
    // the input must not come out here.
    EXPECT_NO_THROW(service::consume_native_message(
        [&](std::span<char> buffer) { return input.read(buffer); }));
    EXPECT_EQ(input.position, GetParam().consumed);
  }
}

// Exactly 15 bytes. The rows below repeat that number in their headers and in the expected 19, so
// a change of the text changes them too.
const std::string kMessage = R"({"type":"ping"})";

// Expected counts are the prefix plus the body that could be read: 4 + 15 = 19 for the whole
// message, and still 19 when another one follows. A declared length of 100 with 4 bytes present
// ends at 8, and 0xFFFFFFFF with 2 bytes ends at 6.
INSTANTIATE_TEST_SUITE_P(
    Table, IncomingMessage,
    testing::Values(
        IncomingCase{"whole_message", header(15) + kMessage, 19},
        IncomingCase{"next_message_left_alone", header(15) + kMessage + header(2) + "{}", 19},
        IncomingCase{"length_zero", header(0) + "trailing", 4},
        IncomingCase{"closed_input", "", 0},
        IncomingCase{"length_cut_short", std::string("\x05\x00", 2), 2},
        IncomingCase{"body_cut_short", header(100) + "{\"a\"", 8},
        IncomingCase{"huge_length_little_data", header(0xFFFFFFFF) + "{}", 6},
        IncomingCase{"larger_than_one_piece", header(200000) + std::string(200000, 'x') + "tail",
                     200004},
        IncomingCase{"read_fails_in_length", header(15) + kMessage, 2, 2},
        IncomingCase{"read_fails_in_body", header(15) + kMessage, 10, 10}),
    [](const auto& info) { return std::string(info.param.name); });

struct HostCase {
  const char* host;
  const char* reachable;
};

// The quotes make the row with the empty host visible in a failure message.
void PrintTo(const HostCase& c, std::ostream* os) { *os << '"' << c.host << '"'; }

class ReachableHost : public testing::TestWithParam<HostCase> {};

TEST_P(ReachableHost, WildcardAddressesAreReachedOnLoopback) {
  EXPECT_EQ(http::reachable_host(GetParam().host), GetParam().reachable);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReachableHost,
    testing::Values(HostCase{"0.0.0.0", "127.0.0.1"}, HostCase{"::", "127.0.0.1"},
                    HostCase{"0:0:0:0:0:0:0:0", "127.0.0.1"}, HostCase{"", "127.0.0.1"},
                    HostCase{"127.0.0.1", "127.0.0.1"}, HostCase{"localhost", "localhost"},
                    HostCase{"192.168.1.20", "192.168.1.20"}, HostCase{"::1", "::1"},
                    HostCase{"0.0.0.1", "0.0.0.1"}));

struct PortCase {
  const char* name;
  Json value;
  std::optional<std::uint16_t> port;  // nothing: refused
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class ListenPort : public testing::TestWithParam<PortCase> {
 protected:
  // Built before the test body and destroyed after it, so it outlives the Config created there.
  testing_support::TempDataDir data;
};

TEST_P(ListenPort, OnlyWholeNumbersOfThePortRangeAreUsed) {
  Config config;
  // Storing an unusable value must succeed, because the refusal is expected from listen_port and
  // not from the setter.
  config.set("port", GetParam().value);
  if (GetParam().port) {
    EXPECT_EQ(app::listen_port(config), *GetParam().port);
  } else {
    EXPECT_THROW(app::listen_port(config), std::invalid_argument);
  }
}

// 65536 + 8790 is 74326, which cut to 16 bits would be 8790 again, so the range has to be checked
// before the number is narrowed. A fraction is refused and not rounded, and digits given as text
// are not parsed.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenPort,
    testing::Values(PortCase{"default", 8790, 8790}, PortCase{"lowest", 1, 1},
                    PortCase{"highest", 65535, 65535}, PortCase{"zero", 0, std::nullopt},
                    PortCase{"negative", -1, std::nullopt},
                    PortCase{"beyond_range", 70000, std::nullopt},
                    PortCase{"wraps_to_a_valid_port", 65536 + 8790, std::nullopt},
                    PortCase{"fraction", 8790.5, std::nullopt},
                    PortCase{"text", "8790", std::nullopt},
                    PortCase{"null", nullptr, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
