#include "tts/edge_protocol.hpp"

#include <gtest/gtest.h>

namespace ostrelo::tts::edge {
namespace {

using std::chrono::seconds;

Clock::time_point at(std::int64_t unix_seconds) { return Clock::time_point(seconds(unix_seconds)); }

// ---- Sec-MS-GEC -----------------------------------------------------------------------

struct GecCase {
  std::string name;
  Clock::time_point now;
  std::int64_t skew;
  const char* token;
  const char* expected;
};

void PrintTo(const GecCase& c, std::ostream* os) { *os << c.name; }

class GecToken : public testing::TestWithParam<GecCase> {};

TEST_P(GecToken, HashesTheFiveMinuteWindowWithTheClientToken) {
  const auto& c = GetParam();
  EXPECT_EQ(gec_token(c.now, seconds(c.skew), c.token), c.expected);
}

// 1700000000 lies in the window that starts at 1699999800 and ends before 1700000100.
constexpr const char* kWindowA = "42301B335578FEFDAE2637DED1ABD614505D432559EC08032B82048483726AFF";
constexpr const char* kWindowB = "AE4CF72E466874182A75878E20EADA83D29A1C12CAD9C3E0E014CCE0BFA55880";

INSTANTIATE_TEST_SUITE_P(
    Table, GecToken,
    testing::Values(
        GecCase{"epoch", at(0), 0, "6A5AA1D4EAFF4E9FB37E23D68491D6F4",
                "7ECB79D14E3AA576D2D79E6D487A1388156D91E614B1BE11C64226A29BC8DD8C"},
        GecCase{"inside_window", at(1700000000), 0, "6A5AA1D4EAFF4E9FB37E23D68491D6F4", kWindowA},
        GecCase{"last_second_of_window", at(1700000099) + std::chrono::milliseconds(999), 0,
                "6A5AA1D4EAFF4E9FB37E23D68491D6F4", kWindowA},
        GecCase{"first_second_of_next_window", at(1700000100), 0, "6A5AA1D4EAFF4E9FB37E23D68491D6F4",
                kWindowB},
        GecCase{"skew_moves_the_window", at(1700000000), 300, "6A5AA1D4EAFF4E9FB37E23D68491D6F4",
                kWindowB},
        GecCase{"negative_skew", at(1700003700), -100, "6A5AA1D4EAFF4E9FB37E23D68491D6F4",
                "E85AECA4054665D350193FDC644D6716DF0F24350DAB0844476D80F50B0B57FD"}),
    [](const auto& info) { return info.param.name; });

TEST(GecToken, DependsOnTheClientToken) {
  EXPECT_NE(gec_token(at(1700000000), seconds(0), "OTHER"), kWindowA);
}

// ---- Handshake texts ------------------------------------------------------------------

struct UserAgentCase {
  std::string version;
  std::string major;
};

void PrintTo(const UserAgentCase& c, std::ostream* os) { *os << '"' << c.version << '"'; }

class UserAgent : public testing::TestWithParam<UserAgentCase> {};

TEST_P(UserAgent, FollowsTheMajorVersion) {
  const auto& major = GetParam().major;
  EXPECT_EQ(user_agent(GetParam().version),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                major + ".0.0.0 Safari/537.36 Edg/" + major + ".0.0.0");
}

INSTANTIATE_TEST_SUITE_P(Table, UserAgent,
                         testing::Values(UserAgentCase{"1-143.0.3650.75", "143"},
                                         UserAgentCase{"1-150.0.1.2", "150"},
                                         UserAgentCase{"151.0.0.0", "151"},
                                         UserAgentCase{"1-152", "152"},
                                         UserAgentCase{"", "143"},
                                         UserAgentCase{"1-beta", "143"},
                                         UserAgentCase{"1-14x.0", "143"}));

TEST(RequestIds, AreVersionFourUuidsWithoutDashes) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(uuid_hex(zeros), "00000000000040008000000000000000");
  EXPECT_EQ(uuid_hex(ones), "ffffffffffff4fffbfffffffffffffff");

  const auto first = new_request_id();
  const auto second = new_request_id();
  EXPECT_NE(first, second);
  for (const auto& id : {first, second}) {
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
  }
}

TEST(Muid, IsThirtyTwoUpperCaseHexDigits) {
  const auto muid = new_muid();
  ASSERT_EQ(muid.size(), 32u);
  EXPECT_EQ(muid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << muid;
  EXPECT_NE(muid, new_muid());
}

TEST(HandshakeHeaders, CarryTheBrowsersValuesAndTheCookie) {
  const auto headers = handshake_headers("1-150.0.0.1", "ABCDEF");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Pragma", "no-cache"},
      {"Cache-Control", "no-cache"},
      {"Origin", "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold"},
      {"User-Agent", user_agent("1-150.0.0.1")},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Cookie", "muid=ABCDEF;"},
  };
  EXPECT_EQ(headers, expected);
}

struct EndpointCase {
  std::string name;
  std::string address;
  std::optional<Endpoint> expected;
};

void PrintTo(const EndpointCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }

class ParseEndpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(ParseEndpoint, AcceptsWebSocketAddressesOnly) {
  const auto parsed = parse_endpoint(GetParam().address);
  ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value());
  if (!parsed) return;
  const auto& expected = *GetParam().expected;
  EXPECT_EQ(parsed->tls, expected.tls);
  EXPECT_EQ(parsed->host, expected.host);
  EXPECT_EQ(parsed->port, expected.port);
  EXPECT_EQ(parsed->host_header, expected.host_header);
  EXPECT_EQ(parsed->target, expected.target);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseEndpoint,
    testing::Values(
        EndpointCase{"default", std::string(kDefaultEndpoint),
                     Endpoint{true, "speech.platform.bing.com", 443, "speech.platform.bing.com",
                              "/consumer/speech/synthesize/readaloud/edge/v1"}},
        EndpointCase{"plain_with_port", "ws://127.0.0.1:8123/v1",
                     Endpoint{false, "127.0.0.1", 8123, "127.0.0.1:8123", "/v1"}},
        EndpointCase{"own_port_left_out_of_host", "wss://h:443/x", Endpoint{true, "h", 443, "h", "/x"}},
        EndpointCase{"no_path", "ws://h", Endpoint{false, "h", 80, "h", "/"}},
        EndpointCase{"query_kept", "wss://h/p?a=1", Endpoint{true, "h", 443, "h", "/p?a=1"}},
        EndpointCase{"ipv6", "ws://[::1]:9000/p", Endpoint{false, "::1", 9000, "[::1]:9000", "/p"}},
        EndpointCase{"upper_case_scheme", "WSS://h/p", Endpoint{true, "h", 443, "h", "/p"}},
        EndpointCase{"http_scheme", "https://h/p", std::nullopt},
        EndpointCase{"no_host", "ws:///p", std::nullopt},
        EndpointCase{"not_an_address", "speech.platform.bing.com", std::nullopt},
        EndpointCase{"port_too_big", "ws://h:70000/p", std::nullopt},
        EndpointCase{"credentials", "wss://user:pw@h/p", std::nullopt},
        EndpointCase{"empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(HandshakeTarget, AppendsTheFourParametersInOrder) {
  const auto endpoint = *parse_endpoint(kDefaultEndpoint);
  EXPECT_EQ(handshake_target(endpoint, "TOKEN", "abc123", "GEC0", "1-143.0.3650.75"),
            "/consumer/speech/synthesize/readaloud/edge/v1?TrustedClientToken=TOKEN&ConnectionId=abc123"
            "&Sec-MS-GEC=GEC0&Sec-MS-GEC-Version=1-143.0.3650.75");
  // An address with a query of its own keeps it; values from settings are encoded.
  const auto with_query = *parse_endpoint("ws://h/p?x=1");
  EXPECT_EQ(handshake_target(with_query, "a&b=c", "id", "G", "1 2"),
            "/p?x=1&TrustedClientToken=a%26b%3Dc&ConnectionId=id&Sec-MS-GEC=G&Sec-MS-GEC-Version=1%202");
}

struct DateCase {
  std::string text;
  std::optional<std::int64_t> unix_seconds;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class HttpDate : public testing::TestWithParam<DateCase> {};

TEST_P(HttpDate, ReadsTheRfc1123Form) {
  const auto parsed = parse_http_date(GetParam().text);
  ASSERT_EQ(parsed.has_value(), GetParam().unix_seconds.has_value());
  if (parsed) {
    EXPECT_EQ(*parsed, at(*GetParam().unix_seconds));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpDate,
    testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                    DateCase{"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},
                    DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
                    DateCase{"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
                    DateCase{"14 Nov 2023 22:13:20 GMT", 1700000000},
                    DateCase{"  Tue, 14 Nov 2023 22:13:20 GMT\r\n", 1700000000},
                    DateCase{"", std::nullopt},
                    DateCase{"Tue, 14 Nov 2023 22:13:20 UTC+1", std::nullopt},
                    DateCase{"Tuesday, 14-Nov-23 22:13:20 GMT", std::nullopt},
                    DateCase{"Tue Nov 14 22:13:20 2023", std::nullopt},
                    DateCase{"Tue, 31 Feb 2023 22:13:20 GMT", std::nullopt},
                    DateCase{"Tue, 14 Foo 2023 22:13:20 GMT", std::nullopt},
                    DateCase{"Tue, 14 Nov 2023 24:13:20 GMT", std::nullopt},
                    DateCase{"Tue, 14 Nov 2023 22:13 GMT", std::nullopt},
                    DateCase{"Xyz, 14 Nov 2023 22:13:20 GMT", std::nullopt}));

// ---- Messages sent --------------------------------------------------------------------

struct TimestampCase {
  Clock::time_point now;
  std::string text;
};

void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.text; }

class TimestampText : public testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampText, WritesTheBrowsersDateForm) { EXPECT_EQ(timestamp_text(GetParam().now), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, TimestampText,
    testing::Values(
        TimestampCase{at(0), "Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)"},
        TimestampCase{at(1786681543), "Fri Aug 14 2026 04:25:43 GMT+0000 (Coordinated Universal Time)"},
        TimestampCase{at(1700000000) + std::chrono::milliseconds(999),
                      "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)"},
        TimestampCase{at(1709251199), "Thu Feb 29 2024 23:59:59 GMT+0000 (Coordinated Universal Time)"}));

struct VoiceCase {
  std::string name;
  std::string sent;
};

void PrintTo(const VoiceCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class LongVoiceName : public testing::TestWithParam<VoiceCase> {};

TEST_P(LongVoiceName, TurnsShortNamesIntoTheLongForm) { EXPECT_EQ(long_voice_name(GetParam().name), GetParam().sent); }

INSTANTIATE_TEST_SUITE_P(
    Table, LongVoiceName,
    testing::Values(
        VoiceCase{"en-US-AriaNeural", "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)"},
        VoiceCase{"zh-CN-XiaoxiaoNeural", "Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoxiaoNeural)"},
        VoiceCase{"zh-CN-liaoning-XiaobeiNeural",
                  "Microsoft Server Speech Text to Speech Voice (zh-CN-liaoning, XiaobeiNeural)"},
        VoiceCase{"fil-PH-AngeloNeural", "Microsoft Server Speech Text to Speech Voice (fil-PH, AngeloNeural)"},
        VoiceCase{"en-US-AndrewMultilingualNeural",
                  "Microsoft Server Speech Text to Speech Voice (en-US, AndrewMultilingualNeural)"},
        VoiceCase{"Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)",
                  "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)"},
        VoiceCase{"en-US-Aria", "en-US-Aria"},
        VoiceCase{"en-US-Neural", "en-US-Neural"},
        VoiceCase{"e-US-AriaNeural", "e-US-AriaNeural"},
        VoiceCase{"en-U-AriaNeural", "en-U-AriaNeural"},
        VoiceCase{"EN-US-AriaNeural", "EN-US-AriaNeural"},
        VoiceCase{"en-us-AriaNeural", "en-us-AriaNeural"},
        VoiceCase{"", ""}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

struct EscapeCase {
  std::string name;
  std::string text;
  std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeXml : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeXml, EscapesMarkupAndBlanksControlCharacters) {
  EXPECT_EQ(escape_xml(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeXml,
    testing::Values(
        EscapeCase{"plain", "Hello world", "Hello world"},
        EscapeCase{"markup", "a<b>&c", "a&lt;b&gt;&amp;c"},
        EscapeCase{"quotes", "say \"hi\" it's", "say &quot;hi&quot; it&apos;s"},
        EscapeCase{"entity_text_is_escaped_again", "&amp;", "&amp;amp;"},
        EscapeCase{"controls_become_blanks", std::string("a\x00" "b\x08" "c\x0b" "d\x0c" "e\x0e" "f\x1f" "g", 13),
                   "a b c d e f g"},
        EscapeCase{"tab_and_line_breaks_stay", "a\tb\nc\rd", "a\tb\nc\rd"},
        EscapeCase{"delete_and_utf8_stay", "\x7f字幕😀", "\x7f字幕😀"},
        EscapeCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

struct SplitCase {
  std::string name;
  std::string escaped;
  std::size_t limit;
  std::vector<std::string> parts;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitEscapedText : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitEscapedText, CutsAtBlanksNeverInsideEntitiesOrCharacters) {
  EXPECT_EQ(split_escaped_text(GetParam().escaped, GetParam().limit), GetParam().parts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitEscapedText,
    testing::Values(
        SplitCase{"empty", "", 8, {}},
        SplitCase{"blank_only", "   ", 8, {}},
        SplitCase{"fits", "short text", 10, {"short text"}},
        SplitCase{"fits_after_trimming", "  short  ", 5, {"short"}},
        SplitCase{"blank_right_at_limit", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
        SplitCase{"last_blank_before_limit", "aa bb cc dd", 7, {"aa bb", "cc dd"}},
        SplitCase{"runs_of_blanks", "aaaa    bbbb", 5, {"aaaa", "bbbb"}},
        SplitCase{"line_break_is_a_blank", "aaaa\nbbbb", 6, {"aaaa", "bbbb"}},
        SplitCase{"no_blank_cut_at_limit", "abcdefgh", 3, {"abc", "def", "gh"}},
        SplitCase{"not_inside_entity", "ab&amp;cd", 4, {"ab", "&amp;", "cd"}},
        SplitCase{"entity_ending_at_limit", "ab&lt;cd", 6, {"ab&lt;", "cd"}},
        SplitCase{"not_inside_utf8", "字字字", 4, {"字", "字", "字"}},
        SplitCase{"four_byte_characters", "😀😀", 5, {"😀", "😀"}},
        SplitCase{"entities_kept_whole", "a &quot;b&quot;", 9, {"a", "&quot;b", "&quot;"}}),
    [](const auto& info) { return info.param.name; });

TEST(SplitEscapedText, LongTextsGiveFullPartsUnderTheServicesLimit) {
  std::string words;
  while (words.size() < 3 * kMaxEscapedTextBytes) words += escape_xml("Tom & Jerry <3 字幕 ");
  const auto escaped = std::string(words.substr(0, words.size() - 1));
  const auto parts = split_escaped_text(escaped);
  ASSERT_GE(parts.size(), 3u);
  std::string joined;
  for (const auto& part : parts) {
    EXPECT_LE(part.size(), kMaxEscapedTextBytes);
    // Each part but the last is cut at the last blank: a further word would not fit.
    if (&part != &parts.back()) {
      EXPECT_GT(part.size(), kMaxEscapedTextBytes - 30);
    }
    joined += (joined.empty() ? "" : " ") + part;
  }
  EXPECT_EQ(joined, escaped);
}

TEST(Messages, ConfigurationAsksForMp3AndWordBoundaries) {
  EXPECT_EQ(config_message(at(0)),
            "X-Timestamp:Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)\r\n"
            "Content-Type:application/json; charset=utf-8\r\n"
            "Path:speech.config\r\n\r\n"
            "{\"context\":{\"synthesis\":{\"audio\":{\"metadataoptions\":{\"sentenceBoundaryEnabled\":\"false\","
            "\"wordBoundaryEnabled\":\"true\"},\"outputFormat\":\"audio-24khz-48kbitrate-mono-mp3\"}}}}\r\n");
}

TEST(Messages, SpeechRequestCarriesVoiceProsodyAndText) {
  const VoiceRequest request{"ignored", "en-US-AriaNeural", "-19%", "+0Hz", "-20%"};
  EXPECT_EQ(ssml_message("0123abcd", at(1786681543), request, "Tom &amp; Jerry"),
            "X-RequestId:0123abcd\r\n"
            "Content-Type:application/ssml+xml\r\n"
            "X-Timestamp:Fri Aug 14 2026 04:25:43 GMT+0000 (Coordinated Universal Time)Z\r\n"
            "Path:ssml\r\n\r\n"
            "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
            "<voice name='Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)'>"
            "<prosody pitch='+0Hz' rate='-19%' volume='-20%'>Tom &amp; Jerry</prosody></voice></speak>");
}

TEST(Messages, VoiceAndProsodyValuesCannotLeaveTheirAttributes) {
  const VoiceRequest request{"", "x'/><evil a='", "+0%'", "+0Hz", "<b>"};
  const auto message = ssml_message("id", at(0), request, "text");
  EXPECT_NE(message.find("<voice name='x&apos;/&gt;&lt;evil a=&apos;'>"), std::string::npos) << message;
  EXPECT_NE(message.find("rate='+0%&apos;'"), std::string::npos) << message;
  EXPECT_NE(message.find("volume='&lt;b&gt;'"), std::string::npos) << message;
  EXPECT_EQ(message.find("<evil"), std::string::npos);
}

// ---- Frames received ------------------------------------------------------------------

std::string binary_frame(std::string_view headers, std::string_view data) {
  std::string frame;
  frame += static_cast<char>(headers.size() >> 8);
  frame += static_cast<char>(headers.size() & 0xFF);
  frame += headers;
  frame += data;
  return frame;
}

const std::string kAudioHeaders =
    "X-RequestId:abc\r\nContent-Type:audio/mpeg\r\nX-StreamId:1\r\nPath:audio\r\n";

struct FrameCase {
  std::string name;
  bool binary;
  std::string payload;
  FrameEvent::Kind kind;
  std::string chunk_type;
  std::string chunk_data;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class InterpretFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(InterpretFrame, TellsAudioMetadataAndTheEndOfTheTurn) {
  const auto& c = GetParam();
  const auto event = interpret_frame(c.binary, c.payload);
  EXPECT_EQ(event.kind, c.kind);
  EXPECT_EQ(event.chunk.type, c.chunk_type);
  EXPECT_EQ(event.chunk.data, c.chunk_data);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterpretFrame,
    testing::Values(
        FrameCase{"turn_start", false, "X-RequestId:abc\r\nPath:turn.start\r\n\r\n{}", FrameEvent::Kind::skip, "", ""},
        FrameCase{"response", false, "Path:response\r\n\r\n{}", FrameEvent::Kind::skip, "", ""},
        FrameCase{"turn_end", false, "X-RequestId:abc\r\nPath:turn.end\r\n\r\n{}", FrameEvent::Kind::turn_end, "", ""},
        FrameCase{"path_name_case", false, "path:turn.end\r\n\r\n", FrameEvent::Kind::turn_end, "", ""},
        FrameCase{"metadata", false, "Path:audio.metadata\r\nContent-Type:application/json\r\n\r\n{\"Metadata\":[]}",
                  FrameEvent::Kind::chunk, "metadata", "{\"Metadata\":[]}"},
        FrameCase{"unknown_text_path", false, "Path:something.new\r\n\r\n", FrameEvent::Kind::skip, "", ""},
        FrameCase{"text_without_header_block", false, "hello", FrameEvent::Kind::skip, "", ""},
        FrameCase{"audio", true, binary_frame(kAudioHeaders, std::string("ID3\x00\xff", 5)),
                  FrameEvent::Kind::chunk, "audio", std::string("ID3\x00\xff", 5)},
        FrameCase{"audio_data_with_crlf", true, binary_frame(kAudioHeaders, "\r\n\r\nxy"), FrameEvent::Kind::chunk,
                  "audio", "\r\n\r\nxy"},
        FrameCase{"keep_alive", true, binary_frame("X-RequestId:abc\r\nPath:audio\r\n", ""),
                  FrameEvent::Kind::skip, "", ""},
        FrameCase{"audio_without_data", true, binary_frame(kAudioHeaders, ""), FrameEvent::Kind::skip, "", ""}),
    [](const auto& info) { return info.param.name; });

struct BadFrameCase {
  std::string name;
  std::string payload;
};

void PrintTo(const BadFrameCase& c, std::ostream* os) { *os << c.name; }

class BadBinaryFrame : public testing::TestWithParam<BadFrameCase> {};

TEST_P(BadBinaryFrame, IsAProtocolError) {
  EXPECT_THROW(interpret_frame(true, GetParam().payload), ProtocolError);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadBinaryFrame,
    testing::Values(BadFrameCase{"empty", ""}, BadFrameCase{"one_byte", std::string(1, '\0')},
                    BadFrameCase{"header_longer_than_frame", std::string("\x00\x20Path:audio", 12)},
                    BadFrameCase{"other_path", binary_frame("Path:video\r\n", "x")},
                    BadFrameCase{"audio_data_without_type", binary_frame("Path:audio\r\n", "x")},
                    BadFrameCase{"other_audio_type", binary_frame("Content-Type:audio/wav\r\nPath:audio\r\n", "x")}),
    [](const auto& info) { return info.param.name; });

TEST(ParseBinaryFrame, SplitsHeaderBlockAndData) {
  const auto frame = parse_binary_frame(binary_frame(kAudioHeaders, "data"));
  EXPECT_EQ(frame.header("Path"), "audio");
  EXPECT_EQ(frame.header("content-type"), "audio/mpeg");
  EXPECT_EQ(frame.header("Missing"), std::nullopt);
  EXPECT_EQ(frame.body, "data");
}

}  // namespace
}  // namespace ostrelo::tts::edge
