#include "tts/edge_voice_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_connect_proxy.hpp"
#include "fake_voice_service.hpp"
#include "test_certificate.hpp"
#include "test_support.hpp"

namespace ostrelo::tts {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing_support::FakeConnectProxy;
using testing_support::FakeVoiceOptions;
using testing_support::FakeVoiceService;
using testing_support::VoiceAnswer;

constexpr std::int64_t kNow = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The Sec-MS-GEC tokens of the five-minute windows of kNow and of kNow + 3600 s.
constexpr const char* kTokenAtNow = "42301B335578FEFDAE2637DED1ABD614505D432559EC08032B82048483726AFF";
constexpr const char* kTokenHourLater = "E85AECA4054665D350193FDC644D6716DF0F24350DAB0844476D80F50B0B57FD";

std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
}

VoiceRequest hello(std::string text = "Hello world") {
  return VoiceRequest{std::move(text), "en-US-AriaNeural", "+0%", "+0Hz", "+0%"};
}

// Everything a stream gave until it ended or failed.
struct StreamResult {
  std::string audio;
  int audio_chunks = 0;
  std::vector<std::string> other_types;
  std::optional<std::string> error;
};

// Opens one request and reads it to its end on an event loop of its own.
StreamResult read_all(VoiceClient& client, VoiceRequest request) {
  boost::asio::io_context loop;
  StreamResult result;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        auto stream = client.open(std::move(request));
        while (auto chunk = co_await stream->next()) {
          if (chunk->type == "audio") {
            result.audio += chunk->data;
            ++result.audio_chunks;
          } else {
            result.other_types.push_back(chunk->type);
          }
        }
      },
      [&](std::exception_ptr failure) {
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          result.error = e.what();
        }
      });
  loop.run();
  return result;
}

class EdgeVoiceClientTest : public testing::Test {
 protected:
  EdgeVoiceClientTest() { config.set("edge_tts_endpoint", voice.endpoint()); }

  EdgeVoiceClient make_client(EdgeVoiceOptions options = {}) {
    if (!options.clock) options.clock = fixed_now;
    return EdgeVoiceClient(config, std::move(options));
  }

  testing_support::TempDataDir data;
  Config config;
  FakeVoiceService voice;
};

TEST_F(EdgeVoiceClientTest, JoinsAudioInOrderAndSendsTheProtocolTheServiceExpects) {
  voice.script({VoiceAnswer::with_audio({"ID3-one|", "two|", "three"})});
  auto client = make_client();
  const auto result = read_all(client, VoiceRequest{"Tom & Jerry <3 \x01 it's \"on\"", "zh-CN-liaoning-XiaobeiNeural",
                                                    "-19%", "-5Hz", "+20%"});

  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.audio, "ID3-one|two|three");
  EXPECT_EQ(result.audio_chunks, 3);
  // Word timings come through as chunks of their own type; keep-alive frames do not.
  EXPECT_THAT(result.other_types, testing::Each(std::string("metadata")));
  EXPECT_EQ(result.other_types.size(), 3u);

  EXPECT_THAT(voice.problems(), IsEmpty());
  ASSERT_EQ(voice.received().size(), 1u);
  const auto seen = voice.received()[0];
  EXPECT_EQ(seen.voice, "Microsoft Server Speech Text to Speech Voice (zh-CN-liaoning, XiaobeiNeural)");
  EXPECT_EQ(seen.rate, "-19%");
  EXPECT_EQ(seen.pitch, "-5Hz");
  EXPECT_EQ(seen.volume, "+20%");
  EXPECT_EQ(seen.text, "Tom &amp; Jerry &lt;3   it&apos;s &quot;on&quot;");
  EXPECT_EQ(seen.query_value("TrustedClientToken"), "6A5AA1D4EAFF4E9FB37E23D68491D6F4");
  EXPECT_EQ(seen.query_value("Sec-MS-GEC"), kTokenAtNow);
  EXPECT_EQ(seen.query_value("Sec-MS-GEC-Version"), "1-143.0.3650.75");
  EXPECT_THAT(seen.headers.at("user-agent"), HasSubstr("Edg/143.0.0.0"));
  EXPECT_THAT(seen.config_message, HasSubstr("X-Timestamp:Tue Nov 14 2023 22:13:20 GMT+0000"));
  // The client ends the connection with a closing handshake once the turn is over.
  EXPECT_TRUE(testing_support::eventually([&] { return voice.open_connections() == 0; }));
  EXPECT_EQ(voice.completed_turns(), 1);
}

struct OutcomeCase {
  std::string name;
  std::vector<VoiceAnswer> answers;
  std::string audio;
  std::optional<std::string> error;  // a part of the failure's text
  int connections;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class StreamOutcome : public EdgeVoiceClientTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(StreamOutcome, EndsOrFailsAsTheServiceAnswers) {
  const auto& c = GetParam();
  voice.script(c.answers);
  auto client = make_client();
  const auto result = read_all(client, hello());
  EXPECT_EQ(result.audio, c.audio);
  if (c.error) {
    ASSERT_TRUE(result.error) << "the stream ended without failure";
    EXPECT_THAT(*result.error, HasSubstr(*c.error));
  } else {
    EXPECT_FALSE(result.error) << *result.error;
  }
  EXPECT_EQ(voice.connections(), c.connections);
  EXPECT_THAT(voice.problems(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamOutcome,
    testing::Values(
        OutcomeCase{"a_turn_without_audio_fails", {VoiceAnswer::no_audio()}, "", "part 1 brought no audio", 1},
        OutcomeCase{"default_answer_echoes_the_text", {}, "Hello world", std::nullopt, 1},
        OutcomeCase{"slow_answer_within_the_time_limit", {VoiceAnswer::slow(300ms, {"late"})}, "late", std::nullopt, 1},
        OutcomeCase{"broken_after_some_audio_fails",
                    {VoiceAnswer::break_off({"first", "second"}, 1)},
                    "first",
                    "the connection to the voice service broke off",
                    1},
        OutcomeCase{"broken_before_turn_end_fails",
                    {VoiceAnswer::break_off({"first", "second"}, 2)},
                    "firstsecond",
                    "broke off",
                    1},
        OutcomeCase{"refused_twice_fails_after_one_repeat",
                    {VoiceAnswer::refuse(), VoiceAnswer::refuse(), VoiceAnswer::with_audio({"never"})},
                    "",
                    "HTTP 403 Forbidden, also after correcting the clock",
                    2},
        OutcomeCase{"other_refusals_are_not_repeated",
                    {VoiceAnswer::refuse({}, 503), VoiceAnswer::with_audio({"never"})},
                    "",
                    "refused the connection: HTTP 503",
                    1}),
    [](const auto& info) { return info.param.name; });

TEST_F(EdgeVoiceClientTest, RepeatsARefusedHandshakeWithTheServersClock) {
  // The server's clock is an hour ahead of ours.
  voice.script({VoiceAnswer::refuse("Tue, 14 Nov 2023 23:13:20 GMT"), VoiceAnswer::with_audio({"mp3"})});
  auto client = make_client();
  const auto result = read_all(client, hello());

  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.audio, "mp3");
  const auto seen = voice.received();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].refused);
  EXPECT_EQ(seen[0].query_value("Sec-MS-GEC"), kTokenAtNow);
  EXPECT_EQ(seen[1].query_value("Sec-MS-GEC"), kTokenHourLater);
  EXPECT_EQ(client.clock_skew(), std::chrono::seconds(3600));

  // The correction stays for later requests: they connect at the first try.
  EXPECT_FALSE(read_all(client, hello()).error);
  ASSERT_EQ(voice.received().size(), 3u);
  EXPECT_EQ(voice.received()[2].query_value("Sec-MS-GEC"), kTokenHourLater);
  EXPECT_THAT(voice.problems(), IsEmpty());
}

TEST_F(EdgeVoiceClientTest, SendsALongTextInPartsOnConnectionsOfTheirOwn) {
  std::string text;
  while (text.size() < 10000) text += "Tom & Jerry chase each other around the house again. ";
  auto client = make_client();
  const auto result = read_all(client, hello(text));

  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_THAT(voice.problems(), IsEmpty());
  const auto seen = voice.received();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(voice.connections(), static_cast<int>(seen.size()));
  std::string sent;
  std::string echoed;
  for (const auto& connection : seen) {
    EXPECT_LE(connection.text.size(), 4096u);
    sent += (sent.empty() ? "" : " ") + connection.text;
    echoed += connection.text;
  }
  // Cut only at blanks: the parts put back together are the whole escaped text.
  std::string escaped = text.substr(0, text.size() - 1);
  for (std::size_t at = 0; (at = escaped.find('&', at)) != std::string::npos; at += 5) escaped.replace(at, 1, "&amp;");
  EXPECT_EQ(sent, escaped);
  // The fake speaks each part's text: the audio is the parts' audio in order.
  EXPECT_EQ(result.audio, echoed);
}

TEST_F(EdgeVoiceClientTest, UnreachableServiceFailsWithTheAddress) {
  const auto port = testing_support::free_port();
  config.set("edge_tts_endpoint", "ws://127.0.0.1:" + std::to_string(port) + "/v1");
  auto client = make_client();
  const auto result = read_all(client, hello());
  ASSERT_TRUE(result.error);
  EXPECT_THAT(*result.error, HasSubstr("connecting to 127.0.0.1:" + std::to_string(port) + " failed"));
}

TEST_F(EdgeVoiceClientTest, ServiceSilentPastTheReceiveTimeLimitFails) {
  config.set("edge_tts_receive_timeout_seconds", 0.5);
  voice.script({VoiceAnswer::silent()});
  auto client = make_client();
  const auto result = read_all(client, hello());
  ASSERT_TRUE(result.error);
  EXPECT_THAT(*result.error, HasSubstr("no message from the voice service for 0.5 s"));
}

TEST_F(EdgeVoiceClientTest, HandshakeNeverAnsweredFailsAfterTheConnectTimeLimit) {
  // A listener that takes connections and never reads from them.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  config.set("edge_tts_endpoint", "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/v1");
  config.set("edge_tts_connect_timeout_seconds", 0.5);
  auto client = make_client();
  const auto result = read_all(client, hello());
  ASSERT_TRUE(result.error);
  EXPECT_THAT(*result.error, HasSubstr("the WebSocket handshake with 127.0.0.1 timed out after 0.5 s"));
}

struct SettingsCase {
  std::string name;
  Json settings;
  std::string client_token;  // what the fake expects
  std::string user_agent_part;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class HandshakeSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(HandshakeSettings, ReachTheHandshake) {
  const auto& c = GetParam();
  testing_support::TempDataDir data;
  Config config;
  FakeVoiceOptions options;
  options.client_token = c.client_token;
  FakeVoiceService voice(options);
  config.set("edge_tts_endpoint", voice.endpoint());
  for (const auto& [key, value] : c.settings.items()) config.set(key, value);
  EdgeVoiceClient client(config, EdgeVoiceOptions{});
  const auto result = read_all(client, hello());
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_THAT(voice.problems(), IsEmpty());
  ASSERT_EQ(voice.received().size(), 1u);
  EXPECT_THAT(voice.received()[0].headers.at("user-agent"), HasSubstr(c.user_agent_part));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeSettings,
    testing::Values(
        SettingsCase{"defaults", Json::object(), "6A5AA1D4EAFF4E9FB37E23D68491D6F4", "Chrome/143.0.0.0"},
        SettingsCase{"new_version", Json{{"edge_tts_client_version", "1-150.0.3700.1"}},
                     "6A5AA1D4EAFF4E9FB37E23D68491D6F4", "Edg/150.0.0.0"},
        SettingsCase{"new_token", Json{{"edge_tts_client_token", "0123456789ABCDEF0123456789ABCDEF"}},
                     "0123456789ABCDEF0123456789ABCDEF", "Edg/143.0.0.0"},
        SettingsCase{"empty_values_mean_defaults",
                     Json{{"edge_tts_client_token", ""}, {"edge_tts_client_version", "  "}},
                     "6A5AA1D4EAFF4E9FB37E23D68491D6F4", "Edg/143.0.0.0"}),
    [](const auto& info) { return info.param.name; });

struct BadSettingCase {
  std::string key;
  Json value;
};

void PrintTo(const BadSettingCase& c, std::ostream* os) { *os << c.key << "=" << c.value.dump(); }

class UnusableSetting : public EdgeVoiceClientTest, public testing::WithParamInterface<BadSettingCase> {};

TEST_P(UnusableSetting, FailsTheRequestWithoutContactingTheService) {
  config.set(GetParam().key, GetParam().value);
  auto client = make_client();
  try {
    client.open(hello());
    FAIL() << "the request was opened";
  } catch (const TtsRuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().key));
  }
  EXPECT_EQ(voice.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableSetting,
    testing::Values(BadSettingCase{"edge_tts_endpoint", "https://speech.example/v1"},
                    BadSettingCase{"edge_tts_endpoint", "speech.example"},
                    BadSettingCase{"edge_tts_endpoint", 42},
                    BadSettingCase{"edge_tts_client_token", Json::array()},
                    BadSettingCase{"edge_tts_receive_timeout_seconds", 0},
                    BadSettingCase{"edge_tts_connect_timeout_seconds", "ten"}));

TEST_F(EdgeVoiceClientTest, TextOfControlCharactersOnlyIsAnArgumentError) {
  auto client = make_client();
  EXPECT_THROW(client.open(hello("\x01\x02\x1f")), TtsArgumentError);
  EXPECT_EQ(voice.connections(), 0);
}

// ---- Through a proxy ----------------------------------------------------------------

TEST_F(EdgeVoiceClientTest, TunnelsThroughTheProxyWhichResolvesTheHost) {
  FakeConnectProxy proxy;
  // A made-up name that only the proxy can reach.
  config.set("edge_tts_endpoint", voice.endpoint("voice.service.invalid"));
  auto client = make_client(EdgeVoiceOptions{platform::parse_proxy_address(proxy.address()), {}, {}});
  const auto result = read_all(client, hello());

  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.audio, "Hello world");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"voice.service.invalid:" + std::to_string(voice.port())});
  EXPECT_EQ(proxy.authorizations(), std::vector<std::string>{""});
  EXPECT_THAT(voice.problems(), IsEmpty());
}

TEST_F(EdgeVoiceClientTest, SendsTheProxyCredentials) {
  FakeConnectProxy proxy;
  config.set("edge_tts_endpoint", voice.endpoint("voice.service.invalid"));
  const auto address = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  auto client = make_client(EdgeVoiceOptions{platform::parse_proxy_address(address), {}, {}});
  EXPECT_FALSE(read_all(client, hello()).error);
  EXPECT_EQ(proxy.authorizations(), std::vector<std::string>{"Basic dXNlcjpwQHNz"});
}

TEST_F(EdgeVoiceClientTest, ATunnelRefusedByTheProxyFails) {
  FakeConnectProxy proxy;
  proxy.refuse_with(407);
  config.set("edge_tts_endpoint", voice.endpoint("voice.service.invalid"));
  auto client = make_client(EdgeVoiceOptions{platform::parse_proxy_address(proxy.address()), {}, {}});
  const auto result = read_all(client, hello());
  ASSERT_TRUE(result.error);
  EXPECT_THAT(*result.error, HasSubstr("refused the tunnel to voice.service.invalid"));
  EXPECT_THAT(*result.error, HasSubstr("HTTP 407"));
  EXPECT_EQ(voice.connections(), 0);
}

TEST_F(EdgeVoiceClientTest, ThisMachineIsReachedWithoutTheProxy) {
  FakeConnectProxy proxy;
  auto client = make_client(EdgeVoiceOptions{platform::parse_proxy_address(proxy.address()), {}, {}});
  EXPECT_FALSE(read_all(client, hello()).error);
  EXPECT_THAT(proxy.targets(), IsEmpty());
  EXPECT_EQ(voice.connections(), 1);
}

// ---- TLS ------------------------------------------------------------------------------

class EdgeVoiceClientTls : public testing::Test {
 protected:
  EdgeVoiceClientTls() : certificate(testing_support::make_test_certificate("localhost")), voice(tls_options()) {}

  FakeVoiceOptions tls_options() const {
    FakeVoiceOptions options;
    options.certificate_pem = certificate.certificate_pem;
    options.private_key_pem = certificate.private_key_pem;
    return options;
  }

  StreamResult synthesise(const std::string& host, std::string trusted_pem) {
    config.set("edge_tts_endpoint", voice.endpoint(host));
    EdgeVoiceClient client(config, EdgeVoiceOptions{std::nullopt, {}, std::move(trusted_pem)});
    return read_all(client, hello());
  }

  testing_support::TempDataDir data;
  Config config;
  testing_support::TestCertificate certificate;
  FakeVoiceService voice;
};

TEST_F(EdgeVoiceClientTls, SpeaksOverTlsWithATrustedCertificateAndSendsTheServerName) {
  const auto result = synthesise("localhost", certificate.certificate_pem);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.audio, "Hello world");
  ASSERT_EQ(voice.received().size(), 1u);
  EXPECT_EQ(voice.received()[0].server_name, "localhost");
}

TEST_F(EdgeVoiceClientTls, RefusesACertificateNoAuthorityVouchesFor) {
  const auto result = synthesise("localhost", {});
  ASSERT_TRUE(result.error);
  EXPECT_THAT(*result.error, HasSubstr("the TLS handshake with localhost failed"));
  EXPECT_EQ(voice.connections(), 0);
}

TEST_F(EdgeVoiceClientTls, RefusesACertificateForAnotherHost) {
  // Trusted, but issued to "localhost", not to the address the client asked for.
  const auto result = synthesise("127.0.0.1", certificate.certificate_pem);
  ASSERT_TRUE(result.error);
  EXPECT_THAT(*result.error, HasSubstr("the TLS handshake with 127.0.0.1 failed"));
  EXPECT_EQ(voice.connections(), 0);
}

}  // namespace
}  // namespace ostrelo::tts
