/*
 * Tests how EdgeTTSEngine turns voice settings into request texts, when it warns about Chinese
 * text with an English voice, and how it synthesizes speech over a scripted voice client. A
 * synthesis checks text and rate, opens a stream and joins its audio chunks. A stream that breaks
 * or brings no audio gets one more attempt after a pause, and a second such result ends in
 * TtsRuntimeError. The client's scripts decide what an attempt yields, and the tests compare the
 * result, the number of openings and the captured log.
 */
#include "tts/tts_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <cmath>
#include <limits>

#include "core/async.hpp"
#include "run_awaitable.hpp"
#include "scripted_voice_client.hpp"
#include "test_support.hpp"

namespace ostrelo::tts {
namespace {

using namespace testing_support;

// --- voice-setting texts ------------------------------------------------------------

struct RateCase {
  double rate;
  const char* text;
};

// googletest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// RateCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << " -> " << c.text; }

class RateText : public ::testing::TestWithParam<RateCase> {};

// The number is (rate - 1) * 100 in binary floating point, cut rather than rounded. For 0.8 the
// product lies just above -20 and gives -19%, and for 1.15 it lies just below 15 and gives +14%.
// Rounding would change the text sent for such rates.
TEST_P(RateText, TruncatesThePercentOffsetTowardZero) {
  EXPECT_EQ(rate_text(GetParam().rate), GetParam().text);
}

// The plus sign follows the rate, not the cut number: 0.995 gives -0.5, which is cut to 0 and gets
// no plus, while 1.004 gives +0%.
INSTANTIATE_TEST_SUITE_P(
    CommonAndExtremeRates, RateText,
    ::testing::Values(RateCase{0.5, "-50%"}, RateCase{0.75, "-25%"}, RateCase{0.8, "-19%"},
                      RateCase{0.9, "-9%"}, RateCase{0.95, "-5%"}, RateCase{0.99, "-1%"},
                      RateCase{0.995, "0%"}, RateCase{1.0, "+0%"}, RateCase{1.1, "+10%"},
                      RateCase{1.15, "+14%"}, RateCase{1.2, "+19%"}, RateCase{1.25, "+25%"},
                      RateCase{1.5, "+50%"}, RateCase{2.0, "+100%"}, RateCase{0.0, "-100%"},
                      RateCase{-1.0, "-200%"}, RateCase{1.004, "+0%"},
                      RateCase{1e16, "+1000000000000000000%"}));

class UnusableRate : public ::testing::TestWithParam<double> {};

// Converting a double that does not fit into a 64-bit integer is undefined in C++, so such a rate
// has to be refused. 1e16 makes a percentage of 10^18, which fits, but 1e17 makes 10^19, beyond
// the limit of about 9.22 * 10^18.
TEST_P(UnusableRate, IsAnArgumentError) { EXPECT_THROW(rate_text(GetParam()), TtsArgumentError); }

INSTANTIATE_TEST_SUITE_P(NotFiniteOrBeyondSixtyFourBits, UnusableRate,
                         ::testing::Values(std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity(), 1e17, -1e17,
                                           1e300, -1e300, std::numeric_limits<double>::max()));

struct OffsetCase {
  std::int64_t value;
  const char* pitch;
  const char* volume;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.value; }

class OffsetText : public ::testing::TestWithParam<OffsetCase> {};

// Zero takes a plus sign as positive values do, so the text has a sign in all cases.
TEST_P(OffsetText, SignsEveryValueAndAddsTheUnit) {
  EXPECT_EQ(pitch_text(GetParam().value), GetParam().pitch);
  EXPECT_EQ(volume_text(GetParam().value), GetParam().volume);
}

// The smallest 64-bit value has no positive counterpart, so its text cannot be made by negating
// the number and putting a minus in front.
INSTANTIATE_TEST_SUITE_P(
    PositiveZeroAndNegative, OffsetText,
    ::testing::Values(OffsetCase{0, "+0Hz", "+0%"}, OffsetCase{5, "+5Hz", "+5%"},
                      OffsetCase{-5, "-5Hz", "-5%"}, OffsetCase{-20, "-20Hz", "-20%"},
                      OffsetCase{std::numeric_limits<std::int64_t>::min(), "-9223372036854775808Hz",
                                 "-9223372036854775808%"}));

// --- language-mismatch warning -------------------------------------------------------

struct MismatchCase {
  const char* name;
  const char* text;
  const char* voice;
  bool warns;
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class LanguageMismatch : public ::testing::TestWithParam<MismatchCase> {};

// Two conditions must hold together: a voice name that starts with lower-case en, and ideographs
// strictly above three tenths of the text's code points. Exactly 3 of 10 does not warn, 4 of 10
// does.
TEST_P(LanguageMismatch, WarnsOnlyAboveThirtyPercentIdeographsForEnglishVoices) {
  EXPECT_EQ(english_voice_for_chinese_text(GetParam().text, GetParam().voice), GetParam().warns);
}

// Blanks at the ends are left out of the length: with them, 4 of 16 would stay under the limit,
// while 4 of 10 is above it. Extension A (U+3400 to U+4DBF) and the unified block up to U+9FFF
// count as ideographs. Compatibility ideographs, extension B, kana, hangul and full-width forms do
// not.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageMismatch,
    ::testing::Values(
        MismatchCase{"three_of_ten", "一二三abcdefg", "en-US-AriaNeural", false},
        MismatchCase{"four_of_ten", "一二三四abcdef", "en-US-AriaNeural", true},
        MismatchCase{"length_counted_after_trimming", "   一二三四abcdef   ", "en-GB-RyanNeural",
                     true},
        MismatchCase{"chinese_voice", "你好世界", "zh-CN-XiaoxiaoNeural", false},
        MismatchCase{"voice_prefix_is_case_sensitive", "你好世界", "EN-US-AriaNeural", false},
        MismatchCase{"kana_only", "こんにちはせかい", "en-US-AriaNeural", false},
        MismatchCase{"hangul_only", "안녕하세요", "en-US-AriaNeural", false},
        MismatchCase{"cjk_punctuation_and_full_width", "，。！ＡＢ", "en-US-AriaNeural", false},
        MismatchCase{"last_unified_ideograph", "\u9FFF", "en-US-AriaNeural", true},
        MismatchCase{"past_the_unified_block", "\uA000", "en-US-AriaNeural", false},
        MismatchCase{"extension_a_first", "\u3400", "en-US-AriaNeural", true},
        MismatchCase{"extension_a_last", "\u4DBF", "en-US-AriaNeural", true},
        MismatchCase{"before_extension_a", "\u33FF", "en-US-AriaNeural", false},
        MismatchCase{"compatibility_ideograph", "\uF900", "en-US-AriaNeural", false},
        MismatchCase{"extension_b", "\U00020000", "en-US-AriaNeural", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- synthesis ------------------------------------------------------------------------

class Synthesis : public ::testing::Test {
 protected:
  LogCapture log;

  std::string synthesize(ScriptedVoiceClient& voice, std::string text,
                         std::string voice_name = "en-US-AriaNeural", double rate = 1.0,
                         std::int64_t pitch = 0, std::int64_t volume = 0) {
    // The deleter does nothing because the client lives on the test's stack and the engine must
    // not destroy it. The engine is gone when this function returns, so it cannot outlive the
    // client.
    EdgeTTSEngine engine(std::shared_ptr<VoiceClient>(&voice, [](VoiceClient*) {}));
    return run_awaitable(
        engine.synthesize(std::move(text), std::move(voice_name), rate, pitch, volume));
  }
};

TEST_F(Synthesis, JoinsAudioChunksAndSkipsOtherTypes) {
  VoiceScript script = VoiceScript::audio({"ID3", "-part-two"});
  // Placed between the two audio chunks, so the engine has to carry on past it to reach the second
  // one.
  script.chunks.insert(script.chunks.begin() + 1, VoiceChunk{"WordBoundary", "ignored"});
  ScriptedVoiceClient voice(script);

  EXPECT_EQ(synthesize(voice, " Hello ", "en-US-GuyNeural", 0.9, -5, -20), "ID3-part-two");

  ASSERT_EQ(voice.requests().size(), 1u);
  const VoiceRequest sent = voice.requests().front();
  EXPECT_EQ(sent.text, "Hello");
  EXPECT_EQ(sent.voice, "en-US-GuyNeural");
  EXPECT_EQ(sent.rate, "-9%");
  EXPECT_EQ(sent.pitch, "-5Hz");
  EXPECT_EQ(sent.volume, "-20%");
  // The log shows the text as it was given, blanks included, while the request holds the trimmed
  // one. The size counts audio alone: 3 bytes and 9 bytes make 12.
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{
                "edge-tts 合成 (尝试 1/2): voice=en-US-GuyNeural, rate=-9%, pitch=-5Hz, "
                "text= Hello ...",
                "edge-tts 合成完成: 12 bytes"}));
  EXPECT_TRUE(log.messages("WARNING").empty());
}

TEST_F(Synthesis, LogsTheMismatchWarningAndTheFirstFiftyCodePointsUntrimmed) {
  ScriptedVoiceClient voice;
  std::string text = " ";
  for (int i = 0; i < 60; ++i) text += "語";
  // The space and 49 ideographs make 50 code points but 148 bytes of UTF-8, so a limit in bytes
  // would give a shorter text and could split a character.
  std::string head = " ";
  for (int i = 0; i < 49; ++i) head += "語";

  synthesize(voice, text);

  EXPECT_EQ(log.messages("WARNING"),
            std::vector<std::string>{
                "用户选择了英文音色 en-US-AriaNeural 但文本为中文，建议使用中文音色"});
  EXPECT_TRUE(log.contains("INFO",
                           "edge-tts 合成 (尝试 1/2): voice=en-US-AriaNeural, "
                           "rate=+0%, pitch=+0Hz, text=" +
                               head + "..."));
  // The request drops the leading one-byte space and keeps all 60 ideographs, since the limit of
  // fifty applies to the log.
  EXPECT_EQ(voice.requests().front().text, text.substr(1));
}

// The blank check comes before the first log entry and before a stream is opened. Its last text
// shows that U+3000 and the no-break space U+00A0 are blank as well.
TEST_F(Synthesis, BlankTextFailsWithoutContactingTheService) {
  ScriptedVoiceClient voice;
  for (const std::string text : {"", "   ", "\u3000\t\n\u00A0"}) {
    SCOPED_TRACE(text);
    try {
      synthesize(voice, text);
      ADD_FAILURE() << "no error";
    } catch (const TtsArgumentError& e) {
      EXPECT_STREQ(e.what(), "EMPTY_TEXT");
    }
  }
  EXPECT_EQ(voice.opened(), 0);
  EXPECT_TRUE(log.lines().empty());
}

// The rate is turned into text before a stream is opened, so the exception from rate_text reaches
// the caller with nothing sent.
TEST_F(Synthesis, UnusableRateFailsWithoutContactingTheService) {
  ScriptedVoiceClient voice;
  EXPECT_THROW(synthesize(voice, "Hello", "en-US-AriaNeural", std::nan("")), TtsArgumentError);
  EXPECT_EQ(voice.opened(), 0);
}

// A refusal while opening differs from a stream that breaks later: it keeps its own type and text,
// is not tried again and logs no warning. The refused opening still counts in opened().
TEST_F(Synthesis, ErrorFromSettingUpTheRequestPassesThroughUnretried) {
  VoiceScript refusing;
  refusing.open_error = std::make_exception_ptr(TtsArgumentError("unknown voice"));
  ScriptedVoiceClient voice(refusing);
  try {
    synthesize(voice, "Hello");
    ADD_FAILURE() << "no error";
  } catch (const TtsArgumentError& e) {
    EXPECT_STREQ(e.what(), "unknown voice");
  }
  EXPECT_EQ(voice.opened(), 1);
  EXPECT_TRUE(log.messages("WARNING").empty());
  EXPECT_TRUE(log.messages("ERROR").empty());
}

// The scripts in the second constructor argument serve the first openings in order. The first
// argument serves once they are used up.
TEST_F(Synthesis, BrokenStreamThenGoodStreamGivesOnlyTheSecondAttemptsAudio) {
  ScriptedVoiceClient voice(VoiceScript::audio({"good"}),
                            {VoiceScript::broken({"partial-"}, "connection reset")});
  // Audio gathered before the break must be thrown away, or the result would be "partial-good".
  EXPECT_EQ(synthesize(voice, "Hello"), "good");
  EXPECT_EQ(voice.opened(), 2);
  EXPECT_EQ(log.messages("WARNING"),
            std::vector<std::string>{"edge-tts 第 1 次尝试失败: connection reset"});
  EXPECT_TRUE(log.contains("INFO",
                           "edge-tts 合成 (尝试 2/2): voice=en-US-AriaNeural, "
                           "rate=+0%, pitch=+0Hz, text=Hello..."));
  EXPECT_TRUE(log.messages("ERROR").empty());
}

struct FailureCase {
  const char* name;
  // One script for each of the two attempts, in order.
  std::vector<VoiceScript> attempts;
  const char* error;
  std::vector<std::string> warnings;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedSynthesis : public Synthesis, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedSynthesis, ReportsTheLastAttemptAfterTwoTries) {
  const FailureCase& c = GetParam();
  // A third opening would get the "unused" audio and succeed, so the expected error also proves
  // that the engine stops after two attempts.
  ScriptedVoiceClient voice(VoiceScript::audio({"unused"}),
                            std::deque<VoiceScript>(c.attempts.begin(), c.attempts.end()));
  try {
    synthesize(voice, "Hello");
    ADD_FAILURE() << "no error";
  } catch (const TtsRuntimeError& e) {
    EXPECT_STREQ(e.what(), c.error);
  }
  EXPECT_EQ(voice.opened(), 2);
  EXPECT_EQ(log.messages("WARNING"), c.warnings);
  EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{"edge-tts 合成最终失败 (2 次尝试后)"});
}

// Chunks do arrive, but none is audio, which must end the same way as a silent stream.
VoiceScript word_boundaries_only() {
  VoiceScript script;
  script.chunks.push_back({"WordBoundary", "x"});
  script.chunks.push_back({"SentenceBoundary", "y"});
  return script;
}

// Both attempts leave a warning, while the error text comes from the second alone: a break
// followed by silence reports missing audio, not the break. Audio received before a final break is
// not returned. A failure without a message leaves just the prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSynthesis,
    ::testing::Values(
        FailureCase{"no_audio_twice",
                    {VoiceScript::silent(), VoiceScript::silent()},
                    "EDGE_TTS_NETWORK_ERROR: 未收到音频数据",
                    {"edge-tts 第 1 次尝试未返回音频数据", "edge-tts 第 2 次尝试未返回音频数据"}},
        FailureCase{"other_chunk_types_only",
                    {word_boundaries_only(), word_boundaries_only()},
                    "EDGE_TTS_NETWORK_ERROR: 未收到音频数据",
                    {"edge-tts 第 1 次尝试未返回音频数据", "edge-tts 第 2 次尝试未返回音频数据"}},
        FailureCase{"broken_then_silent",
                    {VoiceScript::broken({"a"}, "reset"), VoiceScript::silent()},
                    "EDGE_TTS_NETWORK_ERROR: 未收到音频数据",
                    {"edge-tts 第 1 次尝试失败: reset", "edge-tts 第 2 次尝试未返回音频数据"}},
        FailureCase{"silent_then_broken_after_audio",
                    {VoiceScript::silent(), VoiceScript::broken({"a", "b"}, "timed out")},
                    "EDGE_TTS_NETWORK_ERROR: timed out",
                    {"edge-tts 第 1 次尝试未返回音频数据", "edge-tts 第 2 次尝试失败: timed out"}},
        FailureCase{"failure_without_text",
                    {VoiceScript::broken({}, ""), VoiceScript::broken({}, "")},
                    "EDGE_TTS_NETWORK_ERROR: ",
                    {"edge-tts 第 1 次尝试失败: ", "edge-tts 第 2 次尝试失败: "}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Synthesis, PauseBetweenAttemptsLeavesTheLoopFree) {
  // The silent first stream forces a second attempt, and with it the pause this test looks into.
  ScriptedVoiceClient voice(VoiceScript::audio({"late"}), {VoiceScript::silent()});
  // Built here instead of through synthesize(), because the engine and the watcher have to run on
  // the same event loop.
  EdgeTTSEngine engine(std::shared_ptr<VoiceClient>(&voice, [](VoiceClient*) {}));
  bool ran_during_pause = false;

  // On a single-threaded loop another coroutine can only see the engine between its
  // attempts when the pause suspends instead of blocking the thread.
  auto watcher = [&]() -> asio::awaitable<void> {
    // Bounded, so that an engine that never makes its second attempt fails the test.
    for (int looks = 0; looks < 1000 && voice.opened() < 2; ++looks) {
      // One opening and one warning mean that the first attempt is over and the second has not
      // begun, so this code is running inside the pause.
      if (voice.opened() == 1 && log.messages("WARNING").size() == 1) ran_during_pause = true;
      // Suspending hands the thread back to the engine. A thousand looks of 5 ms limit the wait to
      // roughly five seconds.
      co_await sleep_for(std::chrono::milliseconds(5));
    }
  };
  // Both lambdas are kept in local variables because their coroutines reach the captures through
  // the lambda object, which must live until the run has ended.
  auto both = [&]() -> asio::awaitable<std::string> {
    const auto executor = co_await asio::this_coro::executor;
    // Started before the engine is awaited, so it is already waiting on the loop when the pause
    // comes. It can be detached since it stops by itself after seeing the second opening.
    asio::co_spawn(executor, watcher(), asio::detached);
    co_return co_await engine.synthesize("Hello", "en-US-AriaNeural", 1.0, 0, 0);
  };
  EXPECT_EQ(run_awaitable(both()), "late");
  EXPECT_TRUE(ran_during_pause);
}

}  // namespace
}  // namespace ostrelo::tts
