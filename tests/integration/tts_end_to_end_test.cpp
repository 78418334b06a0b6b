// POST /api/v1/tts through the whole chain: the real server, the application with its
// real Edge voice client, and the loopback voice service that the client is pointed at
// through config.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/json_text.hpp"
#include "fake_voice_service.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using testing::IsEmpty;

// compute_audio_cache_key("Hello", "en-US-AriaNeural", 1.0, 0, 0)
constexpr const char* kHelloKey = "3dc61aefc162e4b9";
// The long form in which the service receives the default voice, en-US-AriaNeural.
constexpr const char* kAriaLongName = "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)";

// A test calls serve() before post(), since the server does not exist until then. Being declared
// last, it is destroyed before the voice service it talks to.
class TtsEndToEnd : public ::testing::Test {
 protected:
  TempDataDir data;
  LogCapture log;
  FakeVoiceService voice;
  std::unique_ptr<TestServer> server;

  // Starts the service with config.json pointing the voice client at `endpoint`.
  void serve(Json settings = Json::object(), std::string endpoint = {}) {
    // Set after the caller's settings are in place, so it replaces an endpoint given among them.
    // An empty argument means the loopback service.
    settings["edge_tts_endpoint"] = endpoint.empty() ? voice.endpoint() : endpoint;
    data.write_config(settings);
    server = std::make_unique<TestServer>();
  }

  HttpAnswer post(const Json& body) const {
    return server->request("POST", "/api/v1/tts", json_text::dump_compact(body));
  }

  std::filesystem::path cached_file(const std::string& key) const {
    return data.data_dir() / "audio" / (key + ".mp3");
  }
  std::vector<std::string> audio_files() const { return file_names(data.data_dir() / "audio"); }

  // Runs after each test of this fixture and of those derived from it, so a problem noted by the
  // voice service fails the test even when the answers looked right.
  void TearDown() override { EXPECT_THAT(voice.problems(), IsEmpty()); }
};

// The three pieces of audio are joined in order and stored under the key before the second
// request. That request is answered from the file, which is why the voice service counts one
// connection and one received text for two answers.
TEST_F(TtsEndToEnd, MissThenHitWithTheSameBytesFromOneConnection) {
  serve();
  voice.script({VoiceAnswer::with_audio({"ID3", "-first", "-answer"})});

  const auto first = post({{"text", "Hello"}});
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("content-type"), "audio/mpeg");
  EXPECT_EQ(first.header("x-cache"), "miss");
  EXPECT_EQ(first.body, "ID3-first-answer");
  EXPECT_EQ(audio_files(), std::vector<std::string>{std::string(kHelloKey) + ".mp3"});
  EXPECT_EQ(read_text(cached_file(kHelloKey)), first.body);

  const auto second = post({{"text", "Hello"}});
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.header("x-cache"), "hit");
  EXPECT_EQ(second.body, first.body);

  EXPECT_EQ(voice.connections(), 1);
  // ASSERT rather than EXPECT, because the first element is read on the next lines.
  ASSERT_EQ(voice.received().size(), 1u);
  EXPECT_EQ(voice.received()[0].voice, kAriaLongName);
  EXPECT_EQ(voice.received()[0].text, "Hello");
}

// Each case switches off one of the two settings and leaves the other on, so either one alone must
// be enough to prevent caching.
struct NoCachingCase {
  const char* name;
  bool use_cache;
  bool cache_tts_audio;
};

void PrintTo(const NoCachingCase& c, std::ostream* os) { *os << c.name; }

class TtsEndToEndNoCaching : public TtsEndToEnd,
                             public ::testing::WithParamInterface<NoCachingCase> {};

TEST_P(TtsEndToEndNoCaching, AsksTheVoiceServiceEveryTimeAndStoresNothing) {
  serve({{"cache_tts_audio", GetParam().cache_tts_audio}});
  // A file under the right key is planted first. If the cache were read, "stale" would come back;
  // if it were written, the file's text would change.
  std::filesystem::create_directories(cached_file(kHelloKey).parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the first request.
  std::ofstream(cached_file(kHelloKey), std::ios::binary) << "stale";

  // Nothing is scripted, so the service's default answer echoes the text. Two rounds must cost two
  // connections.
  for (int round = 0; round < 2; ++round) {
    const auto answer = post({{"text", "Hello"}, {"use_cache", GetParam().use_cache}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("x-cache"), "miss");
    EXPECT_NE(answer.body, "stale");
    EXPECT_NE(answer.body.find("Hello"), std::string::npos) << answer.body;  // the echo
  }
  EXPECT_EQ(voice.connections(), 2);
  EXPECT_EQ(read_text(cached_file(kHelloKey)), "stale");
  EXPECT_EQ(audio_files().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TtsEndToEndNoCaching,
                         ::testing::Values(NoCachingCase{"request_declines", false, true},
                                           NoCachingCase{"configuration_declines", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cache file of zero length is not served as an empty answer: it counts as a miss, and the new
// audio is written over it.
TEST_F(TtsEndToEnd, EmptyCacheFileIsAMissAndIsWrittenAgain) {
  serve();
  std::filesystem::create_directories(cached_file(kHelloKey).parent_path());
  // Constructing the stream creates the file, and destroying it at once leaves it empty.
  std::ofstream(cached_file(kHelloKey), std::ios::binary);
  voice.script({VoiceAnswer::with_audio({"ID3-fresh"})});

  const auto answer = post({{"text", "Hello"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("x-cache"), "miss");
  EXPECT_EQ(answer.body, "ID3-fresh");
  EXPECT_EQ(read_text(cached_file(kHelloKey)), "ID3-fresh");
  EXPECT_EQ(voice.connections(), 1);
}

// U+3000, the ideographic space, counts as blank along with the ASCII ones. The refusal is a 400
// for the caller's input, not the 502 used for trouble with the voice service.
TEST_F(TtsEndToEnd, BlankTextIsRefusedWithoutContactingTheVoiceService) {
  serve();
  const auto answer = post({{"text", " \t\u3000\n"}});
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.json()["detail"]["error_code"], "EDGE_TTS_EMPTY_TEXT");
  EXPECT_EQ(voice.connections(), 0);
}

// A request gets two attempts. Each failed attempt logs a warning and the final failure one error,
// hence two and one. Both turns were completed, so the absence of audio is itself the failure, not
// a lost connection.
TEST_F(TtsEndToEnd, NoAudioTwiceIsANetworkErrorAfterTwoConnections) {
  serve();
  voice.script({VoiceAnswer::no_audio(), VoiceAnswer::no_audio()});

  const auto answer = post({{"text", "Hello"}});
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(answer.body, R"({"detail":{"error_code":"EDGE_TTS_NETWORK_ERROR",)"
                         R"("message":"edge-tts 网络请求失败",)"
                         R"("detail":"EDGE_TTS_NETWORK_ERROR: 未收到音频数据"}})");
  EXPECT_EQ(voice.connections(), 2);
  EXPECT_EQ(voice.completed_turns(), 2);
  EXPECT_EQ(log.messages("WARNING").size(), 2u);
  EXPECT_EQ(log.messages("ERROR").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(cached_file(kHelloKey)));
}

TEST_F(TtsEndToEnd, APartWithoutAudioFailsTheAttemptAndNothingIsCached) {
  serve();
  // Over 4096 escaped bytes: two parts, each on a connection of its own.
  const std::string text = std::string(3000, 'a') + " " + std::string(3000, 'b');
  // The 6001 characters are split at the space. A failed part restarts the whole attempt from part
  // one, so two attempts of two parts make four connections, while the warnings count attempts and
  // not parts. The audio of part one is discarded both times.
  voice.script({VoiceAnswer::with_audio({"ID3-part-1"}), VoiceAnswer::no_audio(),
                VoiceAnswer::with_audio({"ID3-part-1"}), VoiceAnswer::no_audio()});

  const auto answer = post({{"text", text}});
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(answer.json()["detail"]["detail"], "EDGE_TTS_NETWORK_ERROR: 未收到音频数据");
  EXPECT_EQ(voice.connections(), 4);
  EXPECT_EQ(log.messages("WARNING").size(), 2u);
  EXPECT_THAT(audio_files(), IsEmpty());
}

// The first piece arrives before the break, so audio is already at hand when the attempt fails. It
// must be dropped: the answer and the cache file hold "ID3-whole" alone, without "ID3-broken" in
// front.
TEST_F(TtsEndToEnd, AStreamBrokenMidwayIsRepeatedAndOnlyTheSecondAudioAnswered) {
  serve();
  voice.script({VoiceAnswer::break_off({"ID3-broken", "-never-sent"}, 1),
                VoiceAnswer::with_audio({"ID3-whole"})});

  const auto answer = post({{"text", "Hello"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "ID3-whole");
  EXPECT_EQ(read_text(cached_file(kHelloKey)), "ID3-whole");
  EXPECT_EQ(voice.connections(), 2);
}

// With no listener on the port the connection itself fails, and the caller sees the same error
// code as when no audio arrives.
TEST_F(TtsEndToEnd, UnreachableVoiceServiceIsANetworkError) {
  serve({}, "ws://127.0.0.1:" + std::to_string(free_port()) + "/consumer/speech/synthesize");
  const auto answer = post({{"text", "Hello"}});
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(answer.json()["detail"]["error_code"], "EDGE_TTS_NETWORK_ERROR");
  EXPECT_FALSE(std::filesystem::exists(cached_file(kHelloKey)));
}

// Pairs the members of a request with the texts the voice service should receive for them.
struct VoiceSettingsCase {
  const char* name;
  Json request;  // the members besides "text"
  const char* voice;
  const char* rate;
  const char* pitch;
  const char* volume;
};

void PrintTo(const VoiceSettingsCase& c, std::ostream* os) { *os << c.name; }

class TtsEndToEndVoiceSettings : public TtsEndToEnd,
                                 public ::testing::WithParamInterface<VoiceSettingsCase> {};

TEST_P(TtsEndToEndVoiceSettings, ReachTheVoiceServiceInTheirSentForm) {
  serve();
  // Copied because the parameter is const and the text still has to be added.
  Json body = GetParam().request;
  body["text"] = "Hello";
  ASSERT_EQ(post(body).status, 200u);
  ASSERT_EQ(voice.received().size(), 1u);
  const auto seen = voice.received()[0];
  EXPECT_EQ(seen.voice, GetParam().voice);
  EXPECT_EQ(seen.rate, GetParam().rate);
  EXPECT_EQ(seen.pitch, GetParam().pitch);
  EXPECT_EQ(seen.volume, GetParam().volume);
}

// A rate of 1.2 is sent as "+19%", not "+20%": in doubles (1.2 - 1) * 100 is 19.999999999999996,
// and the fraction is cut off; 0.8 gives "-19%" in the same way. Zero carries a plus sign too. In
// the regional voice everything before the last hyphen is the locale, so "zh-CN-liaoning" stays
// together.
INSTANTIATE_TEST_SUITE_P(
    Cases, TtsEndToEndVoiceSettings,
    ::testing::Values(
        VoiceSettingsCase{"defaults", Json::object(), kAriaLongName, "+0%", "+0Hz", "+0%"},
        VoiceSettingsCase{"faster_lower_quieter",
                          {{"rate", 1.2}, {"pitch", -5}, {"volume", -20}},
                          kAriaLongName, "+19%", "-5Hz", "-20%"},
        VoiceSettingsCase{"slower_higher_louder",
                          {{"rate", 0.8}, {"pitch", 10}, {"volume", 30}},
                          kAriaLongName, "-19%", "+10Hz", "+30%"},
        VoiceSettingsCase{"regional_voice",
                          {{"voice", "zh-CN-liaoning-XiaobeiNeural"}},
                          "Microsoft Server Speech Text to Speech Voice (zh-CN-liaoning, XiaobeiNeural)",
                          "+0%", "+0Hz", "+0%"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TtsEndToEnd, HealthAnswersWhileTwentySlowSynthesesAreInFlight) {
  serve();
  constexpr int kInFlight = 20;
  // Long enough for all of them to be open at once, whatever the machine's load.
  voice.set_default_answer(VoiceAnswer::slow(5s));
  // Atomic because up to twenty client threads may add to it at the same time.
  std::atomic<int> answered_with_audio{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kInFlight; ++i) {
    // i is captured by value, since the loop moves on while the thread runs. It makes each text
    // different, so no request can be answered from another's cached audio.
    clients.emplace_back([this, i, &answered_with_audio] {
      const auto answer = post({{"text", "line " + std::to_string(i)}});
      if (answer.status == 200 && answer.body.find("line " + std::to_string(i)) != std::string::npos) {
        ++answered_with_audio;
      }
    });
  }
  // The result is kept instead of asserted here. A failed ASSERT would return at once, and
  // destroying threads that are not yet joined ends the whole program.
  const bool all_in_flight =
      eventually([&] { return voice.open_connections() == kInFlight; }, 60s);
  std::optional<HttpAnswer> health;
  // Asked only with all twenty connections open; otherwise the answer would say nothing about the
  // server under this load.
  if (all_in_flight) health = server->request("GET", "/health");

  for (auto& client : clients) client.join();
  ASSERT_TRUE(all_in_flight);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(answered_with_audio, kInFlight);
}

}  // namespace
}  // namespace ostrelo
