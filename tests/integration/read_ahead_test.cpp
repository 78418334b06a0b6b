// Read-ahead end to end: the real server with the real voice client, pointed at the
// loopback voice service that answers after a delay, and the free translation providers
// on a loopback fake that translates "X" to "ZH X".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/json_text.hpp"
#include "fake_http_service.hpp"
#include "fake_voice_service.hpp"
#include "raw_connection.hpp"
#include "test_support.hpp"
#include "tts/audio_cache.hpp"

namespace ostrelo {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kVideo = "video-1";
constexpr const char* kGoogle = "/clients5";

std::string cue_id(int line) { return "c" + std::to_string(line); }
std::string cue_text(int line) { return "Line " + std::to_string(line); }
std::string translation_of(int line) { return "ZH " + cue_text(line); }

// Runs the server against loopback services and judges read-ahead from outside: by the x-cache
// header, the audio files on disk, the texts the voice service received and the log. A test calls
// serve() first, since the helpers that send requests or look at the voice service use what it
// creates. Members are destroyed in reverse order, so the server goes before the services, the log
// capture and the data folder.
class ReadAheadEndToEnd : public testing::Test {
 protected:
  TempDataDir data;
  LogCapture log;
  FakeHttpService providers;
  std::unique_ptr<FakeVoiceService> voice;
  std::unique_ptr<TestServer> server;
  // Set it before serve(), which copies it into the voice service's default answer;
  // let_read_ahead_run() reads it at each call.
  std::chrono::milliseconds voice_delay{100};

  void SetUp() override {
    providers.on(kGoogle, [](const RecordedRequest& request) {
      const std::string text = request.query_value("q");
      ScriptedAnswer answer = ScriptedAnswer::json(Json::array({Json::array({Json::array({"ZH " + text, text, nullptr})})}).dump());
      answer.delay = 50ms;
      return answer;
    });
  }

  // The addresses set here overwrite the same keys in `settings`. The other two provider addresses
  // also point at the loopback fake, so a fallback from the first does not leave the machine. The
  // config is written before the server is created, so that it starts with these values.
  void serve(Json settings = Json::object(), FakeVoiceOptions options = {}) {
    voice = std::make_unique<FakeVoiceService>(std::move(options));
    voice->set_default_answer(VoiceAnswer::slow(voice_delay));
    settings["edge_tts_endpoint"] = voice->endpoint();
    settings["translation_provider"] = "free";
    settings["google_clients5_url"] = providers.url(kGoogle);
    settings["google_gtx_url"] = providers.url("/gtx");
    settings["mymemory_url"] = providers.url("/mymemory");
    data.write_config(settings);
    server = std::make_unique<TestServer>();
  }

  // Stores cues c1 to c`lines`, the numbering that speak_line() and translate() share.
  void store_cues(int lines, const std::string& video = kVideo) const {
    Json cues = Json::array();
    for (int line = 1; line <= lines; ++line) cues.push_back({{"cue_id", cue_id(line)}, {"text", cue_text(line)}});
    const auto saved = server->request("POST", "/api/v1/cache/subtitle",
                                       json_text::dump_compact(Json{{"video_id", video}, {"cues", cues}}));
    ASSERT_EQ(saved.status, 200u);
  }

  // `text` replaces any "text" in `members`. Voice, rate and the like are left to the server's
  // defaults, on which prepared() relies.
  HttpAnswer speak(const std::string& text, Json members = Json::object()) const {
    members["text"] = text;
    return server->request("POST", "/api/v1/tts", json_text::dump_compact(members));
  }
  // The line as the extension asks for it while it reads the video.
  HttpAnswer speak_line(int line, const std::string& text) const {
    return speak(text, {{"video_id", kVideo}, {"cue_id", cue_id(line)}});
  }
  std::string translate(int line) const {
    const auto answer = server->request(
        "POST", "/api/v1/translate",
        json_text::dump_compact(Json{{"text", cue_text(line)}, {"source_lang", "en"}, {"target_lang", "zh-CN"}}));
    return answer.json().at("text").get<std::string>();
  }

  // Looks for the audio file itself, because asking the server would count as a request and could
  // start read-ahead. The voice and the three numbers in the key must equal what the server uses
  // for a request that names none; otherwise the file is never found and the waits time out.
  bool prepared(const std::string& text) const {
    const auto key = tts::compute_audio_cache_key(text, "en-US-AriaNeural", 1.0, 0, 0);
    return std::filesystem::exists(data.data_dir() / "audio" / (key + ".mp3"));
  }
  // The texts the voice service was asked for, in order.
  std::vector<std::string> synthesised() const {
    // A second attempt at the same line appears as a second entry, so exact comparisons also catch
    // repeats.
    std::vector<std::string> texts;
    for (const auto& record : voice->received()) texts.push_back(record.text);
    return texts;
  }
  // Time enough for read-ahead to start a line it wrongly wanted to: a few syntheses.
  void let_read_ahead_run() const { std::this_thread::sleep_for(4 * voice_delay); }

  // Runs while the server is still up. `voice` is null if the test never reached serve().
  void TearDown() override {
    if (voice) {
      EXPECT_THAT(voice->problems(), IsEmpty());
    }
  }
};

struct ReadingCase {
  const char* name;
  bool in_translation;
};

class ReadAheadReading : public ReadAheadEndToEnd, public testing::WithParamInterface<ReadingCase> {};

TEST_P(ReadAheadReading, LinesAfterTheFirstAreHitsAndEachIsSynthesisedOnce) {
  constexpr int kLines = 7;
  constexpr int kAhead = 2;
  serve({{"tts_read_ahead", kAhead}});
  store_cues(kLines);
  const bool translated = GetParam().in_translation;
  const auto spoken_text = [&](int line) { return translated ? translation_of(line) : cue_text(line); };

  ASSERT_EQ(translated ? translate(1) : cue_text(1), spoken_text(1));
  EXPECT_EQ(speak_line(1, spoken_text(1)).header("x-cache"), "miss");
  ASSERT_TRUE(eventually([&] { return prepared(spoken_text(1 + kAhead)); }));
  let_read_ahead_run();
  // No further than that past the last line asked for.
  EXPECT_EQ(voice->connections(), 1 + kAhead);

  for (int line = 2; line <= kLines; ++line) {
    SCOPED_TRACE(line);
    // Without this wait the request could meet a synthesis still under way and be answered "miss",
    // as requests that share a running synthesis are.
    ASSERT_TRUE(eventually([&] { return prepared(spoken_text(line)); }));
    if (translated) {
      EXPECT_EQ(translate(line), spoken_text(line));
    }
    const auto answer = speak_line(line, spoken_text(line));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("x-cache"), "hit");
    EXPECT_NE(answer.body.find(spoken_text(line)), std::string::npos);  // the echo of its own text
  }
  let_read_ahead_run();
  std::vector<std::string> expected;
  for (int line = 1; line <= kLines; ++line) expected.push_back(spoken_text(line));
  EXPECT_EQ(synthesised(), expected);
  // Each line went to the provider once: read-ahead's translation is the one the extension got.
  EXPECT_EQ(providers.requests(kGoogle).size(), translated ? std::size_t{kLines} : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAheadReading,
                         testing::Values(ReadingCase{"as_written", false}, ReadingCase{"in_translation", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadAheadEndToEnd, ALiveLineGoesBeforeTheQueueAndASeekMovesIt) {
  voice_delay = 300ms;
  FakeVoiceOptions one_at_a_time;
  one_at_a_time.one_connection_at_a_time = true;
  serve(Json::object(), std::move(one_at_a_time));
  store_cues(10);
  EXPECT_EQ(speak_line(1, cue_text(1)).header("x-cache"), "miss");
  // Line 2 is being synthesised ahead, lines 3 and 4 wait their turn.
  ASSERT_TRUE(eventually([&] { return voice->connections() >= 2; }));
  const auto seek = speak_line(7, cue_text(7));
  EXPECT_EQ(seek.status, 200u);
  EXPECT_EQ(seek.header("x-cache"), "miss");
  ASSERT_TRUE(eventually([&] { return prepared(cue_text(10)); }));
  let_read_ahead_run();
  EXPECT_THAT(synthesised(),
              ElementsAre(cue_text(1), cue_text(2), cue_text(7), cue_text(8), cue_text(9), cue_text(10)));
}

// Each case departs in one respect from a request that would start read-ahead.
struct NothingPreparedCase {
  const char* name;
  Json settings;
  bool store_list;
  Json request;  // members besides "text", which is the first cue's text unless given
};

void PrintTo(const NothingPreparedCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadNothingPrepared : public ReadAheadEndToEnd,
                                 public testing::WithParamInterface<NothingPreparedCase> {};

TEST_P(ReadAheadNothingPrepared, ForARequestThatDoesNotStartIt) {
  serve(GetParam().settings);
  if (GetParam().store_list) store_cues(5);
  Json members = GetParam().request;
  // The default is the text of c1, so that a case without its own "text" is not turned away for a
  // text that does not match its cue.
  const std::string text = members.value("text", cue_text(1));
  members.erase("text");
  EXPECT_EQ(speak(text, members).status, 200u);
  let_read_ahead_run();
  // The one connection is the request's own synthesis.
  EXPECT_EQ(voice->connections(), 1);
  EXPECT_THAT(synthesised(), ElementsAre(text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAheadNothingPrepared,
    testing::Values(
        NothingPreparedCase{"no_stored_list", Json::object(), false, {{"video_id", kVideo}, {"cue_id", "c1"}}},
        NothingPreparedCase{"cue_id_not_in_the_list", Json::object(), true, {{"video_id", kVideo}, {"cue_id", "c9"}}},
        NothingPreparedCase{"another_video", Json::object(), true, {{"video_id", "video-2"}, {"cue_id", "c1"}}},
        NothingPreparedCase{"no_cue_id", Json::object(), true, {{"video_id", kVideo}}},
        NothingPreparedCase{"text_neither_the_cue_nor_its_translation", Json::object(), true,
                            {{"text", "ZH Line 9"}, {"video_id", kVideo}, {"cue_id", "c1"}}},
        NothingPreparedCase{"use_cache_false", Json::object(), true,
                            {{"video_id", kVideo}, {"cue_id", "c1"}, {"use_cache", false}}},
        NothingPreparedCase{"cache_tts_audio_false", {{"cache_tts_audio", false}}, true,
                            {{"video_id", kVideo}, {"cue_id", "c1"}}},
        NothingPreparedCase{"tts_read_ahead_0", {{"tts_read_ahead", 0}}, true, {{"video_id", kVideo}, {"cue_id", "c1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadAheadEndToEnd, AFailingVoiceServiceEndsTheQueueAfterOneLine) {
  serve();
  store_cues(5);
  voice->script({VoiceAnswer::slow(voice_delay)});
  voice->set_default_answer(VoiceAnswer::no_audio());
  EXPECT_EQ(speak_line(1, cue_text(1)).header("x-cache"), "miss");
  // The message names c1, the cue whose request started the queue, not c2, whose synthesis failed.
  const std::string stopped = "预读停止: video_id=video-1, cue_id=c1: EDGE_TTS_NETWORK_ERROR: 未收到音频数据";
  ASSERT_TRUE(eventually([&] { return log.contains("INFO", stopped); }));
  let_read_ahead_run();
  // Line 1, then line 2 in its two attempts; lines 3 and 4 never.
  EXPECT_THAT(synthesised(), ElementsAre(cue_text(1), cue_text(2), cue_text(2)));
  EXPECT_EQ(log.messages_starting("INFO", "预读停止").size(), 1u);
}

TEST_F(ReadAheadEndToEnd, AFailedTranslationEndsTheQueueBeforeItsLine) {
  providers.on(kGoogle, [](const RecordedRequest& request) {
    const std::string text = request.query_value("q");
    if (text == cue_text(2)) return ScriptedAnswer::text("unavailable", 503);
    return ScriptedAnswer::json(Json::array({Json::array({Json::array({"ZH " + text, text, nullptr})})}).dump());
  });
  serve();
  store_cues(5);
  ASSERT_EQ(translate(1), translation_of(1));
  EXPECT_EQ(speak_line(1, translation_of(1)).header("x-cache"), "miss");
  ASSERT_TRUE(eventually([&] { return !log.messages_starting("INFO", "预读停止").empty(); }));
  let_read_ahead_run();
  EXPECT_THAT(synthesised(), ElementsAre(translation_of(1)));
  EXPECT_EQ(providers.requests(kGoogle).size(), 2u);
}

TEST_F(ReadAheadEndToEnd, RemovingTheCueListEndsTheQueue) {
  voice_delay = 300ms;
  serve();
  store_cues(5);
  EXPECT_EQ(speak_line(1, cue_text(1)).header("x-cache"), "miss");
  ASSERT_TRUE(eventually([&] { return voice->connections() >= 2; }));
  EXPECT_EQ(server->request("DELETE", "/api/v1/cache/subtitle?video_id=video-1").body, R"({"deleted":true})");
  let_read_ahead_run();
  EXPECT_THAT(synthesised(), ElementsAre(cue_text(1), cue_text(2)));
}

TEST_F(ReadAheadEndToEnd, ADamagedCueListIsReadOnceAndAgainOnlyAfterASave) {
  serve();
  std::filesystem::create_directories(data.data_dir() / "subtitles");
  // The server's file name for "video-1" has an underscore for the hyphen. The JSON breaks off
  // inside the cue array; the temporary stream closes at the end of the statement, so the file is
  // complete before the first request.
  std::ofstream(data.data_dir() / "subtitles" / "video_1.json") << R"({"video_id": "video-1", "cues": [)";
  EXPECT_EQ(speak_line(1, cue_text(1)).status, 200u);
  EXPECT_EQ(speak_line(1, cue_text(1)).header("x-cache"), "hit");
  let_read_ahead_run();
  // Two requests named this list, but one message was logged: the second did not read the file
  // again.
  EXPECT_EQ(log.messages_starting("INFO", "字幕列表无法用于预读: video_id=video-1").size(), 1u);
  EXPECT_EQ(voice->connections(), 1);

  store_cues(3);
  EXPECT_EQ(speak_line(1, cue_text(1)).header("x-cache"), "hit");
  ASSERT_TRUE(eventually([&] { return prepared(cue_text(3)); }));
  EXPECT_EQ(log.messages_starting("INFO", "字幕列表无法用于预读").size(), 1u);
}

TEST_F(ReadAheadEndToEnd, ConcurrentMissesOfOneLineShareOneSynthesisThatOutlivesAClientWhoLeaves) {
  // Leaves time for the first client to go and the others to join before the audio is ready.
  voice_delay = 2s;
  serve();
  // Names no video or cue, so read-ahead cannot add connections to the count.
  const std::string body = json_text::dump_compact(Json{{"text", "Shared line"}});
  constexpr int kWaiting = 4;
  // Sized in advance: each thread writes its own element and the vector never reallocates, so no
  // lock is needed.
  std::vector<HttpAnswer> answers(kWaiting);
  std::vector<std::thread> waiting;
  {
    // The first to ask starts the synthesis, and leaves while the others wait for it.
    RawConnection leaving(server->port());
    leaving.send("POST /api/v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Makes sure that the leaving client's request started the synthesis. A failure here returns
    // before any thread exists that would need joining.
    ASSERT_TRUE(eventually([&] { return voice->open_connections() == 1; }));
    for (int i = 0; i < kWaiting; ++i) {
      waiting.emplace_back([&, i] { answers[i] = server->request("POST", "/api/v1/tts", body); });
    }
  }
  for (auto& client : waiting) client.join();
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200u);
    // Those who joined the running synthesis are told "miss", though they caused no connection of
    // their own; only the request after it finished is a "hit".
    EXPECT_EQ(answer.header("x-cache"), "miss");
    EXPECT_NE(answer.body.find("Shared line"), std::string::npos);
  }
  EXPECT_EQ(voice->connections(), 1);
  EXPECT_EQ(speak("Shared line").header("x-cache"), "hit");
}

}  // namespace
}  // namespace ostrelo
