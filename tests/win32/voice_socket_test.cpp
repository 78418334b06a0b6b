// The voice client over WinHTTP's WebSocket against the loopback voice fake of the host
// (wss://, its authority trusted in the system's store): the handshake's target and
// headers, text and binary messages, the close, the time limits, and the refused
// handshake that corrects the clock.
#include <gtest/gtest.h>

#include <chrono>

#include "core/config.hpp"
#include "loopback_fakes.hpp"
#include "tts/edge_voice_client.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

using Json = nlohmann::json;
using tts::EdgeVoiceClient;
using tts::EdgeVoiceOptions;
using tts::VoiceRequest;

constexpr const char* kPath = "/consumer/speech/synthesize/readaloud/edge/v1";

struct Spoken {
  std::string audio;
  int metadata_chunks = 0;
};

boost::asio::awaitable<Spoken> speak(EdgeVoiceClient& client, VoiceRequest request) {
  auto stream = client.open(std::move(request));
  Spoken spoken;
  while (auto chunk = co_await stream->next()) {
    if (chunk->type == "audio") spoken.audio += chunk->data;
    if (chunk->type == "metadata") ++spoken.metadata_chunks;
  }
  co_return spoken;
}

VoiceRequest hello() { return VoiceRequest{"Hello 字幕 & <you>", "en-US-AriaNeural", "+0%", "+0Hz", "+0%"}; }

class WinHttpVoice : public testing::Test {
 protected:
  void SetUp() override {
    fakes_ = loopback_fakes();
    if (fakes_ == nullptr) GTEST_SKIP() << "no loopback fakes: run scripts/test-win32.sh";
    config_.emplace();
    config_->set("edge_tts_endpoint", endpoint("localhost"));
    config_->set("edge_tts_connect_timeout_seconds", 5);
    config_->set("edge_tts_receive_timeout_seconds", 1);
    connections_before_ = voice_report()["connections"].get<int>();
  }

  std::string endpoint(const std::string& host) const {
    return "wss://" + host + ":" + std::to_string(fakes_->voice) + kPath;
  }
  Json voice_report() const { return plain_json(fakes_->http, "GET", "/control/voice"); }
  void script(const std::string& answers, const std::string& date = "") const {
    plain_request(fakes_->http, "POST", "/control/voice?answers=" + answers + (date.empty() ? "" : "&date=" + date));
  }
  // The failure text of a request that must fail.
  std::string failure(EdgeVoiceClient& client) const {
    try {
      run_on_loop(speak(client, hello()));
    } catch (const tts::TtsRuntimeError& e) {
      return e.what();
    }
    ADD_FAILURE() << "the request did not fail";
    return {};
  }

  const LoopbackFakes* fakes_ = nullptr;
  TempFolder data_{L"voice"};
  ScopedEnvironmentVariable local_app_data_{L"LOCALAPPDATA", data_.path().wstring()};
  std::optional<Config> config_;
  int connections_before_ = 0;
};

TEST_F(WinHttpVoice, SpeaksOverWssWithTheHandshakeAndMessagesTheServiceExpects) {
  EdgeVoiceClient client(*config_, EdgeVoiceOptions{});
  const Spoken spoken = run_on_loop(speak(client, hello()));

  // The fake echoes the text as it arrived (escaped) in three binary audio frames, each
  // followed by a text frame of word timings.
  EXPECT_EQ(spoken.audio, "Hello 字幕 &amp; &lt;you&gt;");
  EXPECT_EQ(spoken.metadata_chunks, 3);
  const Json report = voice_report();
  EXPECT_EQ(report["problems"], Json::array());
  ASSERT_EQ(report["connections"].get<int>(), connections_before_ + 1);
  const Json& record = report["records"].back();
  EXPECT_EQ(record["server_name"], "localhost");
  EXPECT_EQ(record["voice"], "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)");
  EXPECT_TRUE(record["target"].get<std::string>().starts_with(std::string(kPath) + "?TrustedClientToken="));
  EXPECT_EQ(record["headers"]["host"], "localhost:" + std::to_string(fakes_->voice));
  EXPECT_EQ(record["headers"]["origin"], "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold");
  EXPECT_EQ(record["headers"]["pragma"], "no-cache");
  EXPECT_EQ(record["headers"]["upgrade"], "websocket");
  EXPECT_FALSE(record["headers"].contains("proxy-authorization"));
  // The client closes after the turn, without another message.
  EXPECT_TRUE(wait_until([&] { return voice_report()["open_connections"] == 0; }, 5s));
  EXPECT_EQ(voice_report()["problems"], Json::array());
}

struct BrokenAnswerCase {
  const char* name;
  const char* answer;
  const char* failure_start;
};

class WinHttpVoiceBroken : public WinHttpVoice, public testing::WithParamInterface<BrokenAnswerCase> {};

// The fake sends the first audio frame, then goes quiet or drops the connection: the
// attempt fails (the engine above tries once more) with a text that says why.
TEST_P(WinHttpVoiceBroken, AnAnswerThatStopsMidwayFails) {
  EdgeVoiceClient client(*config_, EdgeVoiceOptions{});
  script(GetParam().answer);
  const std::string text = failure(client);
  EXPECT_TRUE(text.starts_with(GetParam().failure_start)) << text;
  EXPECT_EQ(voice_report()["problems"], Json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WinHttpVoiceBroken,
    testing::Values(BrokenAnswerCase{"stalls", "stall", "no message from the voice service for 1 s"},
                    BrokenAnswerCase{"never_answers", "silent", "no message from the voice service for 1 s"},
                    BrokenAnswerCase{"drops_the_connection", "break_off", "the connection to the voice service"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WinHttpVoice, ARefusedHandshakeIsRepeatedWithTheServersClock) {
  // The service's clock is an hour ahead of this machine's.
  const auto ahead = std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(ahead);
  std::tm utc{};
  gmtime_s(&utc, &seconds);
  char date[64];
  std::strftime(date, sizeof date, "%a,%%20%d%%20%b%%20%Y%%20%H:%M:%S%%20GMT", &utc);
  script("refuse,audio", date);
  EdgeVoiceClient client(*config_, EdgeVoiceOptions{});

  EXPECT_EQ(run_on_loop(speak(client, hello())).audio, "Hello 字幕 &amp; &lt;you&gt;");
  EXPECT_NEAR(static_cast<double>(client.clock_skew().count()), 3600.0, 5.0);
  const Json report = voice_report();
  ASSERT_EQ(report["connections"].get<int>(), connections_before_ + 2);
  EXPECT_TRUE(report["records"][report["records"].size() - 2]["refused"].get<bool>());
}

TEST_F(WinHttpVoice, ACertificateForAnotherNameIsRefused) {
  config_->set("edge_tts_endpoint", endpoint("127.0.0.1"));
  EdgeVoiceClient client(*config_, EdgeVoiceOptions{});
  const std::string text = failure(client);
  EXPECT_TRUE(text.starts_with("connecting to 127.0.0.1:" + std::to_string(fakes_->voice) + " failed")) << text;
  EXPECT_EQ(voice_report()["connections"].get<int>(), connections_before_);
}

TEST_F(WinHttpVoice, TunnelsThroughTheProxyWhichReachesTheName) {
  const std::string host = "speech.service.invalid";
  const std::string address = host + ":" + std::to_string(fakes_->voice_behind_proxy);
  config_->set("edge_tts_endpoint", "wss://" + address + kPath);
  const auto targets_before = plain_json(fakes_->http, "GET", "/control/proxy")["targets"].size();
  EdgeVoiceClient client(*config_,
                         EdgeVoiceOptions{platform::parse_proxy_address("http://127.0.0.1:" + std::to_string(fakes_->proxy)),
                                          {}, {}});

  EXPECT_EQ(run_on_loop(speak(client, hello())).audio, "Hello 字幕 &amp; &lt;you&gt;");
  const Json targets = plain_json(fakes_->http, "GET", "/control/proxy")["targets"];
  ASSERT_EQ(targets.size(), targets_before + 1);
  EXPECT_EQ(targets.back(), address);
  const Json report = plain_json(fakes_->http, "GET", "/control/voice?fake=behind_proxy");
  EXPECT_EQ(report["problems"], Json::array());
  EXPECT_EQ(report["records"].back()["server_name"], host);
}

TEST(WinHttpVoiceSetup, ExtraTrustedCertificatesAreRefusedOnWindows) {
  TempFolder data{L"voice-setup"};
  ScopedEnvironmentVariable local_app_data{L"LOCALAPPDATA", data.path().wstring()};
  Config config;
  EXPECT_THROW(EdgeVoiceClient(config, EdgeVoiceOptions{std::nullopt, {}, "-----BEGIN CERTIFICATE-----"}),
               std::invalid_argument);
}

}  // namespace
}  // namespace ostrelo::win32_testing
