/*
 * Drives POST /api/v1/tts over HTTP against a server whose voice client is scripted, and checks
 * the answer's status, headers and bytes together with the cache folder and the captured log. A
 * test first calls serve(), because the client and the server do not exist before that, and then
 * posts a body. The client counts the streams opened on it, so a cached answer shows as a count
 * that stays put while the audio still arrives. Three parameterised suites build on the same
 * fixture for declined caching, error answers and the echoed cue id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/json_text.hpp"
#include "scripted_voice_client.hpp"
#include "test_support.hpp"
#include "tts/audio_cache.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

// Equals the two chunks of serve()'s default script joined in order, "ID3" + "-mp3-bytes", so
// comparing a body with it also checks that no chunk is lost or swapped.
constexpr const char* kAudio = "ID3-mp3-bytes";
// compute_audio_cache_key("Hello", "en-US-AriaNeural", 1.0, 0, 0)
constexpr const char* kHelloKey = "3dc61aefc162e4b9";

class TtsEndpoint : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the server goes first, while the voice client, the log
  // capture and the data directory still exist. Keep the server last.
  TempDataDir data;
  LogCapture log;
  // Shared with the running server, so that a test can ask what the server requested or hold its
  // streams back.
  std::shared_ptr<ScriptedVoiceClient> voice;
  std::unique_ptr<TestServer> server;

  // Must run before any post. The client is created first because the server receives it in its
  // options. The tests here pass no scripts, so their streams follow the fallback.
  void serve(VoiceScript fallback = VoiceScript::audio({"ID3", "-mp3-bytes"}),
             std::deque<VoiceScript> scripts = {}) {
    voice = std::make_shared<ScriptedVoiceClient>(std::move(fallback), std::move(scripts));
    server = std::make_unique<TestServer>(app::AppOptions{.voice_client = voice});
  }

  HttpAnswer post(const Json& body) const { return post_text(json_text::dump_compact(body)); }
  // Sends the body as it stands. Tests use it where a Json value could not carry the input, such
  // as text that is not JSON or the spelling 1 as against 1.0.
  HttpAnswer post_text(const std::string& body) const {
    return server->request("POST", "/api/v1/tts", body);
  }

  std::filesystem::path audio_dir() const { return data.data_dir() / "audio"; }
  // The file name is the key plus the extension, for instance 3dc61aefc162e4b9.mp3 for kHelloKey.
  std::filesystem::path cached_file(const std::string& key) const {
    return audio_dir() / (key + ".mp3");
  }
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // next request. The audio folder has to exist already, as ofstream creates no folders.
  void write_cached(const std::string& key, const std::string& bytes) const {
    std::ofstream(cached_file(key), std::ios::binary) << bytes;
  }
  // What the engine and the cache logged.
  std::vector<std::string> tts_log() const {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      // Matching the bars as well keeps out lines where tts is only part of something longer, such
      // as the path /api/v1/tts.
      if (line.find("|tts|") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::string> audio_files() const { return file_names(audio_dir()); }
};

// The requests differ in format and cue id yet share one cache file, so neither field may become
// part of the key. The first asks for wav and is still answered with audio/mpeg.
TEST_F(TtsEndpoint, MissThenHitWithIdenticalBytes) {
  serve();
  const auto first = post({{"text", "Hello"}, {"format", "wav"}, {"cue_id", "c1"}});
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("content-type"), "audio/mpeg");
  EXPECT_EQ(first.header("x-cache"), "miss");
  EXPECT_EQ(first.header("x-cue-id"), "c1");
  EXPECT_EQ(first.body, kAudio);
  // Comparing the whole listing also shows that storing the audio leaves no other file behind in
  // the folder.
  EXPECT_EQ(audio_files(), std::vector<std::string>{std::string(kHelloKey) + ".mp3"});
  EXPECT_EQ(read_text(cached_file(kHelloKey)), kAudio);

  const auto second = post({{"text", "Hello"}, {"cue_id", "c2"}});
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.header("content-type"), "audio/mpeg");
  EXPECT_EQ(second.header("x-cache"), "hit");
  EXPECT_EQ(second.header("x-cue-id"), "c2");
  EXPECT_EQ(second.body, first.body);
  // Still one stream after two answers: the second body came from the cache.
  EXPECT_EQ(voice->opened(), 1);
  EXPECT_TRUE(log.contains(
      "INFO", std::string("音频已缓存: ") + kHelloKey + " -> " + cached_file(kHelloKey).string()));
  EXPECT_TRUE(log.contains("INFO", std::string("音频缓存命中: ") + kHelloKey));
}

// The bodies are raw text so that 1 stays an integer and 1.0 a float on the wire. Both must lead
// to the same key, or the second request would open another stream.
TEST_F(TtsEndpoint, IntegerAndFloatRateShareTheirCacheFile) {
  serve();
  EXPECT_EQ(post_text(R"({"text":"Hi","rate":1})").header("x-cache"), "miss");
  EXPECT_EQ(post_text(R"({"text":"Hi","rate":1.0})").header("x-cache"), "hit");
  EXPECT_EQ(voice->opened(), 1);
}

// The key is taken from the text as it was sent, while the voice service gets it trimmed. "Hello"
// and " Hello " therefore make two files from the same spoken text.
TEST_F(TtsEndpoint, SurroundingBlanksMakeAnotherEntryWithTheSameSpeech) {
  serve();
  EXPECT_EQ(post({{"text", "Hello"}}).header("x-cache"), "miss");
  EXPECT_EQ(post({{"text", " Hello "}}).header("x-cache"), "miss");
  EXPECT_EQ(audio_files(),
            (std::vector<std::string>{std::string(kHelloKey) + ".mp3", "64446fbf2caef691.mp3"}));
  for (const auto& sent : voice->requests()) EXPECT_EQ(sent.text, "Hello");
}

TEST_F(TtsEndpoint, VoiceSettingsReachTheVoiceService) {
  serve();
  const auto answer = post({{"text", "Bonjour"},
                            {"voice", "fr-FR-DeniseNeural"},
                            {"rate", 1.2},
                            {"pitch", -5},
                            {"volume", 10}});
  EXPECT_EQ(answer.status, 200u);
  // An assertion that ends the test, because front() on an empty list is undefined.
  ASSERT_EQ(voice->requests().size(), 1u);
  const auto sent = voice->requests().front();
  EXPECT_EQ(sent.voice, "fr-FR-DeniseNeural");
  // In double arithmetic (1.2 - 1) * 100 is 19.999999999999996, and dropping the fraction gives
  // 19. Rounding would give +20% and change the speech requested for this rate.
  EXPECT_EQ(sent.rate, "+19%");
  EXPECT_EQ(sent.pitch, "-5Hz");
  // The sign is written for positive values too: 10 becomes "+10%".
  EXPECT_EQ(sent.volume, "+10%");
}

struct NoCachingCase {
  const char* name;
  bool use_cache;
  bool cache_tts_audio;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const NoCachingCase& c, std::ostream* os) { *os << c.name; }

class NoCaching : public TtsEndpoint, public ::testing::WithParamInterface<NoCachingCase> {};

// The planted "stale" file reveals both kinds of access: a read would return it as the body, and a
// write would replace it.
TEST_P(NoCaching, NeitherReadsNorWritesTheCache) {
  serve();
  // Set on the running server, so the setting has to take effect without a restart.
  server->config().set("cache_tts_audio", GetParam().cache_tts_audio);
  write_cached(kHelloKey, "stale");
  const Json body = {{"text", "Hello"}, {"use_cache", GetParam().use_cache}};

  // If the first round stored its audio, the second would be answered as a hit.
  for (int round = 0; round < 2; ++round) {
    const auto answer = post(body);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("x-cache"), "miss");
    EXPECT_EQ(answer.body, kAudio);
  }
  // This text has no file yet, so a write would add a second name to the listing below.
  EXPECT_EQ(post({{"text", "Other"}, {"use_cache", GetParam().use_cache}}).status, 200u);

  // Two rounds plus the other text, each with a stream of its own.
  EXPECT_EQ(voice->opened(), 3);
  EXPECT_EQ(read_text(cached_file(kHelloKey)), "stale");
  EXPECT_EQ(audio_files(), std::vector<std::string>{std::string(kHelloKey) + ".mp3"});
  for (const auto& line : tts_log()) {
    EXPECT_EQ(line.find("音频缓存命中"), std::string::npos) << line;
    EXPECT_EQ(line.find("音频已缓存"), std::string::npos) << line;
  }
}

// The three combinations in which at least one side says no. With both flags true the cache is in
// use, which the tests above cover.
INSTANTIATE_TEST_SUITE_P(Cases, NoCaching,
                         ::testing::Values(NoCachingCase{"request_declines", false, true},
                                           NoCachingCase{"configuration_declines", true, false},
                                           NoCachingCase{"both_decline", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file without bytes is no usable audio, so the request goes on to synthesis and fills the file
// for the next one.
TEST_F(TtsEndpoint, EmptyCacheFileCountsAsMissAndIsRewritten) {
  serve();
  write_cached(kHelloKey, "");
  const auto answer = post({{"text", "Hello"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("x-cache"), "miss");
  EXPECT_EQ(answer.body, kAudio);
  EXPECT_EQ(read_text(cached_file(kHelloKey)), kAudio);
  EXPECT_EQ(voice->opened(), 1);
  // The file's presence is logged as a hit although the answer says miss. Checked before the next
  // post, which is a real hit and would log the same line.
  EXPECT_TRUE(log.contains("INFO", std::string("音频缓存命中: ") + kHelloKey));
  EXPECT_EQ(post({{"text", "Hello"}}).header("x-cache"), "hit");
}

TEST_F(TtsEndpoint, AudioIsAnsweredWhenTheCacheCannotKeepIt) {
  serve();
  // A plain file where the folder should be: nothing can be read from it or written to it.
  std::filesystem::remove_all(audio_dir());
  std::ofstream(audio_dir(), std::ios::binary) << "not a folder";

  const auto answer = post({{"text", "Hello"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("x-cache"), "miss");
  EXPECT_EQ(answer.body, kAudio);
  const auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  // Only the first line is fixed. The text after the line break describes the failure and is left
  // open.
  EXPECT_TRUE(errors.front().starts_with(std::string("音频缓存写入失败: ") + kHelloKey + "\n"))
      << errors.front();
}

TEST_F(TtsEndpoint, BlankTextIsRefusedWithoutTouchingCacheOrVoiceService) {
  serve();
  // The last text holds an ideographic space and a no-break space, so the blank check has to know
  // Unicode blanks and not just the ASCII ones.
  for (const std::string text : {"", "   ", "\u3000\t\n\u00A0"}) {
    SCOPED_TRACE(text);
    const auto answer = post({{"text", text}});
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body,
              R"({"detail":{"error_code":"EDGE_TTS_EMPTY_TEXT","message":"文本内容不能为空"}})");
  }
  EXPECT_EQ(voice->opened(), 0);
  EXPECT_TRUE(audio_files().empty());
  // No line at all from the engine or the cache: the refusal comes before either has started work.
  EXPECT_TRUE(tts_log().empty());
}

// The body is raw text because the tests need spellings such as 1e300 sent unchanged.
struct ErrorCase {
  const char* name;
  std::string body;
  std::exception_ptr open_error;  // none: every stream ends without audio
  unsigned status;
  std::string answer;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorAnswers : public TtsEndpoint, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorAnswers, CarryTheTtsErrorObject) {
  // Starts from a stream without audio, so a case whose open_error is null still fails, for want
  // of data. As the fallback, the script applies to a repeated attempt as well.
  VoiceScript script = VoiceScript::silent();
  script.open_error = GetParam().open_error;
  serve(script);
  const auto answer = post_text(GetParam().body);
  EXPECT_EQ(answer.status, GetParam().status);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.body, GetParam().answer);
  // A failed synthesis must not leave a file that a later request would take for audio.
  EXPECT_TRUE(audio_files().empty());
}

// Keeps the concrete exception type, on which the answer depends: an argument error gives 400, a
// runtime error is sorted by its text, and a std::logic_error gives the plain 500.
template <typename Error>
std::exception_ptr failure(const char* text) {
  return std::make_exception_ptr(Error(text));
}

// For runtime errors the code may stand anywhere in the text: "proxy: EDGE_TTS_NETWORK_ERROR"
// gives 502, a text with EDGE_TTS_TIMEOUT 504, and "boom", which has no code, 500. The rate "nan"
// passes as a number when the body is read and is refused later with 400, unlike "x", which is a
// 422.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorAnswers,
    ::testing::Values(
        ErrorCase{"no_audio_twice", R"({"text":"Hello"})", nullptr, 502,
                  R"({"detail":{"error_code":"EDGE_TTS_NETWORK_ERROR",)"
                  R"("message":"edge-tts 网络请求失败",)"
                  R"("detail":"EDGE_TTS_NETWORK_ERROR: 未收到音频数据"}})"},
        ErrorCase{"rate_not_a_number", R"({"text":"Hello","rate":"nan"})", nullptr, 400,
                  R"({"detail":{"error_code":"EDGE_TTS_EMPTY_TEXT",)"
                  R"("message":"INVALID_RATE: NaN"}})"},
        ErrorCase{"rate_beyond_sixty_four_bits", R"({"text":"Hello","rate":1e300})", nullptr, 400,
                  R"({"detail":{"error_code":"EDGE_TTS_EMPTY_TEXT",)"
                  R"("message":"INVALID_RATE: 1e+300"}})"},
        ErrorCase{"request_cannot_be_set_up", R"({"text":"Hello"})",
                  failure<tts::TtsArgumentError>("unknown voice"), 400,
                  R"({"detail":{"error_code":"EDGE_TTS_EMPTY_TEXT","message":"unknown voice"}})"},
        ErrorCase{"network_code_inside_the_text", R"({"text":"Hello"})",
                  failure<tts::TtsRuntimeError>("proxy: EDGE_TTS_NETWORK_ERROR"), 502,
                  R"({"detail":{"error_code":"EDGE_TTS_NETWORK_ERROR",)"
                  R"("message":"edge-tts 网络请求失败",)"
                  R"("detail":"proxy: EDGE_TTS_NETWORK_ERROR"}})"},
        ErrorCase{"time_out", R"({"text":"Hello"})",
                  failure<tts::TtsRuntimeError>("EDGE_TTS_TIMEOUT: 60 s"), 504,
                  R"({"detail":{"error_code":"EDGE_TTS_TIMEOUT","message":"edge-tts 合成超时",)"
                  R"("detail":"EDGE_TTS_TIMEOUT: 60 s"}})"},
        ErrorCase{"other_runtime_error", R"({"text":"Hello"})",
                  failure<tts::TtsRuntimeError>("boom"), 500,
                  R"({"detail":{"error_code":"EDGE_TTS_UNKNOWN_ERROR",)"
                  R"("message":"TTS 合成未知错误","detail":"boom"}})"},
        ErrorCase{"failure_of_another_kind", R"({"text":"Hello"})",
                  failure<std::logic_error>("bug"), 500, R"({"detail":"Internal Server Error"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CueIdCase {
  const char* name;
  Json cue_id;  // discarded: the member is left out
  const char* header;
};

void PrintTo(const CueIdCase& c, std::ostream* os) { *os << c.name; }

class CueIdEcho : public TtsEndpoint, public ::testing::WithParamInterface<CueIdCase> {};

TEST_P(CueIdEcho, IsAlwaysPresentAndNeverBreaksTheAnswer) {
  serve();
  Json body = {{"text", "Hello"}};
  // A discarded value stands for no member at all, which keeps "absent" apart from an explicit
  // null.
  if (!GetParam().cue_id.is_discarded()) body["cue_id"] = GetParam().cue_id;
  const auto answer = post(body);
  EXPECT_EQ(answer.status, 200u);
  // Absent, null and empty ids expect an empty value, so the header's presence is checked
  // separately.
  ASSERT_EQ(answer.headers.count("x-cue-id"), 1u);
  EXPECT_EQ(answer.header("x-cue-id"), GetParam().header);
  EXPECT_EQ(answer.body, kAudio);
}

// A plain id is echoed unchanged, colon included. Otherwise the value is percent-encoded from its
// UTF-8 bytes: 第 becomes %E7%AC%AC while the 1 stays. With CR LF as %0D%0A the value cannot begin
// a header line of its own, and there the colon is encoded too, as %3A.
INSTANTIATE_TEST_SUITE_P(
    Cases, CueIdEcho,
    ::testing::Values(CueIdCase{"absent", Json(Json::value_t::discarded), ""},
                      CueIdCase{"null", nullptr, ""}, CueIdCase{"empty", "", ""},
                      CueIdCase{"plain", "video-7:cue-42", "video-7:cue-42"},
                      CueIdCase{"chinese", "第1句", "%E7%AC%AC1%E5%8F%A5"},
                      CueIdCase{"line_break", "a\r\nX-Evil: 1", "a%0D%0AX-Evil%3A%201"}),
    [](const auto& info) { return std::string(info.param.name); });

// These bodies fail validation, whose detail is an array, whereas the 400 answers above carry an
// object.
TEST_F(TtsEndpoint, BodyOfTheWrongShapeIsRefusedBeforeSynthesis) {
  serve();
  for (const std::string body : {R"({"voice":"en-US-AriaNeural"})", R"({"text":5})",
                                 R"({"text":"Hi","pitch":1.5})", R"({"text":"Hi","rate":"x"})",
                                 R"({"text":"Hi","use_cache":"maybe"})", R"(["Hi"])", "not json"}) {
    SCOPED_TRACE(body);
    const auto answer = post_text(body);
    EXPECT_EQ(answer.status, 422u);
    EXPECT_TRUE(answer.json().at("detail").is_array());
  }
  EXPECT_EQ(voice->opened(), 0);
}

TEST_F(TtsEndpoint, HealthAnswersWhileManySlowSynthesesAreInFlight) {
  serve();
  // Must precede the clients, or early streams could finish before all twenty are open.
  voice->hold();
  constexpr int kInFlight = 20;
  std::vector<std::thread> clients;
  std::atomic<int> answered_with_audio{0};
  for (int i = 0; i < kInFlight; ++i) {
    clients.emplace_back([this, i, &answered_with_audio] {
      const auto answer = post({{"text", "line " + std::to_string(i)}});
      if (answer.status == 200 && answer.body == kAudio) ++answered_with_audio;
    });
  }
  // Kept in a variable, not asserted here: leaving the test with unjoined threads would call
  // std::terminate.
  const bool all_in_flight =
      eventually([&] { return voice->opened() == kInFlight; }, std::chrono::seconds(60));
  std::optional<HttpAnswer> health;
  if (all_in_flight) {
    // An exception escaping at this point would skip the release and the joins below.
    try {
      health = server->request("GET", "/health");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no answer from /health: " << e.what();
    }
  }
  // Read before the release, so that zero proves /health was answered while all syntheses were
  // still waiting.
  const int answered_before_release = answered_with_audio;

  voice->release();
  for (auto& client : clients) client.join();
  ASSERT_TRUE(all_in_flight);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(answered_before_release, 0);
  EXPECT_EQ(answered_with_audio, kInFlight);
}

}  // namespace
}  // namespace ostrelo
