// The speech recognition endpoints over real HTTP, with the stand-in component library
// and a loopback download site.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "asr/asr_manager.hpp"
#include "asr_support.hpp"
#include "fake_connect_proxy.hpp"
#include "fake_file_server.hpp"
#include "fake_whisper_paths.hpp"
#include "platform/platform.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

// The filter model's name both on the download site, under /vad/, and in the service's model
// directory.
constexpr const char* kVadFile = "ggml-silero-v5.1.2.bin";

Json script(std::vector<std::string> segments, const std::string& language = "en",
            std::optional<double> probability = 0.9) {
  Json out = {{"segments", std::move(segments)}, {"language", language}};
  if (probability) out["probability"] = *probability;
  return out;
}

// The "[ASR]" lines of one level, in order.
std::vector<std::string> asr_messages(const LogCapture& log, const std::string& level = "INFO") {
  std::vector<std::string> out;
  for (const auto& message : log.messages(level)) {
    if (message.starts_with("[ASR]")) out.push_back(message);
  }
  return out;
}

class AsrEndpoints : public testing::Test {
 protected:
  TempDataDir data;
  FakeFileServer site;
  FakeWhisperControls fake{OSTRELO_FAKE_WHISPER};
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    fake.reset();
    site.put(std::string("/vad/") + kVadFile, "vad model");
  }

  void start(const std::string& library = OSTRELO_FAKE_WHISPER, const Json& settings = Json::object()) {
    // One base address ends with a slash and the other does not; the tests expect requests under
    // /models/ and /vad/ alike, so both spellings are covered.
    Json config = {{"asr_library", library},
                   {"asr_model_base_url", site.url("/models/")},
                   {"asr_vad_base_url", site.url("/vad")}};
    // Settings of the same name replace the defaults above, so a test can change any of them.
    config.update(settings);
    // The configuration has to be on disk before the server is built.
    data.write_config(config);
    server = std::make_unique<TestServer>();
  }

  std::filesystem::path asr_dir() const { return data.data_dir() / "asr"; }

  // Puts a model in place as if it had been downloaded earlier, so loading that size needs no
  // request to the site.
  void put_model_file(const std::string& size, const Json& content) const {
    std::filesystem::create_directories(asr_dir());
    std::ofstream(asr_dir() / asr::model_file_name(size)) << content.dump();
  }

  HttpAnswer post(const std::string& target, const Json& body) const {
    return server->request("POST", target, body.dump());
  }
  HttpAnswer load(const std::string& size) const { return post("/api/v1/asr/model", {{"size", size}}); }
  HttpAnswer transcribe(Json body) const { return post("/api/v1/asr/transcribe", body); }
  Json status() const { return server->request("GET", "/api/v1/asr/status").json(); }

  // An ASSERT that fails here leaves this helper alone; the calling test goes on.
  void load_base(const Json& content) {
    put_model_file("base", content);
    ASSERT_EQ(load("base").body, R"({"ok":true,"modelSize":"base"})");
  }
};

// A mono clip of two samples, the shortest input that still shows both signs; they reach the
// library as 100 / 32768 and -100 / 32768.
const std::string kClip = base64_encode(wav16(1, {100, -100}));

TEST_F(AsrEndpoints, WithoutTheComponentEveryOperationSaysItIsNotInstalled) {
  LogCapture log;
  start("/nonexistent/libwhisper.so");
  // Starting with a library that cannot be opened logs nothing about it yet.
  EXPECT_TRUE(asr_messages(log, "DEBUG").empty());
  const Json expected_status = {{"available", false},
                                {"modelReady", false},
                                {"modelSize", nullptr},
                                {"modelDir", platform::path_to_utf8(asr_dir())},
                                {"supportedSizes", {"tiny", "base", "small"}}};
  EXPECT_EQ(status(), expected_status);
  // The second body names an unsupported size and still gets the answer about the component, so
  // its absence is checked before the size.
  for (const auto& body : {Json::object(), Json{{"size", "large"}}}) {
    const auto answer = post("/api/v1/asr/model", body);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"j({"ok":false,"error":"faster-whisper not installed (ASR pack required)"})j");
  }
  EXPECT_EQ(transcribe({{"audio_base64", kClip}}).body,
            R"({"ok":false,"error":"faster-whisper not installed"})");
  // None of these requests may create the model directory.
  EXPECT_FALSE(std::filesystem::exists(asr_dir()));
  // Why, once, at the first use (after the log file is set up), never at assembly.
  const auto notes = asr_messages(log, "DEBUG");
  ASSERT_FALSE(notes.empty());
  EXPECT_TRUE(notes[0].starts_with("[ASR] 语音识别组件不可用 (/nonexistent/libwhisper.so): ")) << notes[0];
  // A set drops repeats, so equal sizes mean that no note was logged twice, although several
  // operations met the missing library.
  EXPECT_EQ(notes.size(), std::set<std::string>(notes.begin(), notes.end()).size());
}

TEST_F(AsrEndpoints, BeforeAnyLoadSizesAreCheckedAndTranscriptionAsksForAModel) {
  start();
  const Json before = status();
  EXPECT_EQ(before["available"], true);
  EXPECT_EQ(before["modelReady"], false);
  EXPECT_EQ(before["modelSize"], nullptr);
  EXPECT_TRUE(before["modelDir"].get<std::string>().ends_with("/asr"));
  // Sizes are compared exactly: a capital letter or an empty text is refused as well, not mapped
  // to a default.
  for (const std::string size : {"large", "Base", ""}) {
    EXPECT_EQ(load(size).json(), Json({{"ok", false}, {"error", "unsupported size: " + size}}));
  }
  // A long value comes back cut to 200 characters.
  EXPECT_EQ(load(std::string(1 << 20, 's')).json(),
            Json({{"ok", false}, {"error", "unsupported size: " + std::string(200, 's') + "..."}}));
  // Audio that is absent, empty or not base64 gets the same answer: the missing model is reported
  // before the clip is looked at.
  for (const auto& body : {Json::object(), Json{{"audio_base64", ""}}, Json{{"audio_base64", "@@"}}}) {
    EXPECT_EQ(transcribe(body).body,
              R"j({"ok":false,"error":"model not loaded (call /api/v1/asr/model first)"})j");
  }
  // No refused size got as far as the library.
  EXPECT_EQ(fake.report()["loads"], 0);
}

TEST_F(AsrEndpoints, AModelFilePresentIsLoadedOnceAndTheSameSizeAgainDoesNothing) {
  start();
  put_model_file("base", script({" hi"}));
  LogCapture log;
  // A body without a size loads base. The model file is present but the filter model is not, so
  // the log below shows a download for the filter alone.
  EXPECT_EQ(post("/api/v1/asr/model", Json::object()).body, R"({"ok":true,"modelSize":"base"})");
  EXPECT_EQ(asr_messages(log),
            (std::vector<std::string>{"[ASR] 加载模型 base（首次需下载 ~150-500MB）",
                                      "[ASR] 开始下载 ggml-silero-v5.1.2.bin",
                                      "[ASR] 下载 ggml-silero-v5.1.2.bin: 100%（0.0/0.0 MB）",
                                      "[ASR] 下载完成 ggml-silero-v5.1.2.bin（0.0 MB）",
                                      "[ASR] 模型 base 就绪"}));
  EXPECT_EQ(fake.report()["use_gpu"], false);
  EXPECT_EQ(fake.report()["vad_use_gpu"], false);

  // A second capture, so that silence can be checked for the repeated load alone.
  LogCapture again;
  EXPECT_EQ(load("base").body, R"({"ok":true,"modelSize":"base"})");
  EXPECT_TRUE(again.lines().empty());
  EXPECT_EQ(fake.report()["loads"], 1);
  EXPECT_EQ(status()["modelReady"], true);
  EXPECT_EQ(status()["modelSize"], "base");
  // The one request is for the filter model, and the repeated load did not fetch it again.
  EXPECT_EQ(site.requests(), std::vector<std::string>{std::string("/vad/") + kVadFile});
}

TEST_F(AsrEndpoints, AMissingModelIsDownloadedWithProgressAndServesTranscriptions) {
  std::string content = script({" downloaded"}).dump();
  // Padding to 200 * 1024 = 204800 bytes makes the size show as 0.2 MB in the log (204800 /
  // 1048576 is about 0.195) and gives the download some length to report on.
  content.append(200 * 1024 - content.size(), ' ');  // trailing white space is still JSON
  // The model's address answers with a redirect, which the download has to follow.
  site.redirect("/models/ggml-tiny-q8_0.bin", site.url("/cdn/tiny.bin"));
  site.put("/cdn/tiny.bin", content);
  std::filesystem::create_directories(asr_dir());
  // The exact directory listing checked after the load shows that this leftover is cleared away.
  std::ofstream(asr_dir() / ".ggml-tiny-q8_0.bin.7.part") << "left by a download that ended with its process";
  start();
  LogCapture log;

  EXPECT_EQ(load("tiny").body, R"({"ok":true,"modelSize":"tiny"})");

  EXPECT_EQ(read_text(asr_dir() / "ggml-tiny-q8_0.bin"), content);
  EXPECT_EQ(read_text(asr_dir() / kVadFile), "vad model");
  EXPECT_EQ(file_names(asr_dir()), (std::vector<std::string>{"ggml-silero-v5.1.2.bin", "ggml-tiny-q8_0.bin"}));
  std::vector<std::string> progress;
  for (const auto& message : log.messages("INFO")) {
    if (message.starts_with("[ASR] 下载 ggml-tiny-q8_0.bin: ")) progress.push_back(message);
  }
  ASSERT_FALSE(progress.empty());
  // However many pieces the body arrives in, progress takes at most ten lines, and the last one
  // says 100%.
  EXPECT_LE(progress.size(), 10u);
  EXPECT_EQ(progress.back(), "[ASR] 下载 ggml-tiny-q8_0.bin: 100%（0.2/0.2 MB）");
  EXPECT_TRUE(log.contains("INFO", "[ASR] 下载完成 ggml-tiny-q8_0.bin（0.2 MB）"));

  const Json answer = transcribe({{"audio_base64", kClip}}).json();
  EXPECT_EQ(answer["text"], "downloaded");
  // The service filters the clip itself and leaves the library's own filter off.
  EXPECT_EQ(fake.report()["vad_runs"], 1);
  const Json run = fake.report()["last_run"];
  EXPECT_EQ(run["vad"], false);
  EXPECT_EQ(run["print_progress"], false);
}

// Base is loaded first, then three ways of failing to get tiny are tried in turn. After each one
// the status and a real transcription show that base still serves, and no partial file is left.
TEST_F(AsrEndpoints, AFailedDownloadOrLoadAnswers500AndKeepsTheEarlierModel) {
  const std::string whole = script({" tiny"}).dump();
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"cut_short", [&] { site.put("/models/ggml-tiny-q8_0.bin", whole), site.cut_short("/models/ggml-tiny-q8_0.bin", 5); }},
      {"not_found", [&] { site.redirect("/models/ggml-tiny-q8_0.bin", site.url("/missing")); }},
      {"unloadable_file", [&] { site.put("/models/ggml-tiny-q8_0.bin", "not a model"); }},
  };
  start();
  load_base(script({" base"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Removes any tiny model left from the previous round, so that each round has to download. The
    // error code takes the place of an exception on failure.
    std::filesystem::remove(asr_dir() / "ggml-tiny-q8_0.bin", ignored);
    c.arrange();
    EXPECT_EQ(load("tiny").status, 500u);
    EXPECT_EQ(status()["modelSize"], "base");
    EXPECT_EQ(transcribe({{"audio_base64", kClip}}).json()["text"], "base");
    for (const auto& name : file_names(asr_dir())) {
      EXPECT_FALSE(name.ends_with(".part")) << name;
    }
  }
  // The unloadable download is not kept: the next load fetches it anew.
  EXPECT_EQ(file_names(asr_dir()), (std::vector<std::string>{"ggml-base-q8_0.bin", "ggml-silero-v5.1.2.bin"}));
  // The same size now succeeds without a restart: an earlier failure is not remembered.
  site.put("/models/ggml-tiny-q8_0.bin", whole);
  EXPECT_EQ(load("tiny").body, R"({"ok":true,"modelSize":"tiny"})");
}

TEST_F(AsrEndpoints, CutShortDownloadLeavesNoModelFile) {
  site.put("/models/ggml-small-q8_0.bin", std::string(64 * 1024, ' '));
  site.cut_short("/models/ggml-small-q8_0.bin", 1000);
  start();
  // With no earlier model to fall back on, the service stays without one.
  EXPECT_EQ(load("small").status, 500u);
  EXPECT_EQ(status()["modelReady"], false);
  // An empty directory means that neither a partial model nor the filter model was stored.
  EXPECT_TRUE(file_names(asr_dir()).empty());
}

TEST_F(AsrEndpoints, ClipsOfAnotherSampleWidthAreRefusedWithTheWidth) {
  start();
  load_base(script({" x"}));
  // The width in the message is in bytes, bits / 8: 24 bits give 3.
  for (const auto& [bits, width] : {std::pair{8, 1}, std::pair{24, 3}, std::pair{32, 4}}) {
    const auto answer = transcribe({{"audio_base64", base64_encode(wav_of_width(static_cast<std::uint16_t>(bits), 8))}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.json(), Json({{"ok", false},
                                   {"error", "invalid audio: expect 16-bit WAV, got sample_width=" +
                                                 std::to_string(width)}}));
  }
  // A body without audio is treated as an empty file, so the complaint is about the RIFF header
  // and not about a missing member.
  EXPECT_EQ(transcribe(Json::object()).json()["error"], "invalid audio: file is too short for a RIFF header");
  EXPECT_EQ(fake.report()["runs"], 0);
}

// Clips that hold no sound, or whose header is absurd, are answered by the reader; the
// component would make up words for them.
TEST_F(AsrEndpoints, ClipsWithoutAWholeFrameOrWithTooManyChannelsNeverReachTheComponent) {
  start();
  load_base(script({" made up"}));
  std::string riff_size_0 = wav16(1, {1, 2});
  // Bytes 4 to 7 of a RIFF file hold the size of what follows; zeroing them declares an empty
  // chunk although the samples are still there.
  riff_size_0.replace(4, 4, std::string(4, '\0'));
  // A mono 16-bit frame takes 2 bytes, so 0 bytes or 1 byte hold none. With 65535 channels a frame
  // would take 131070 bytes, more than the 4096 given, yet the answer names the channels: their
  // number is checked before the data is divided into frames.
  const std::pair<std::string, std::string> clips[] = {
      {wav16(1, {}), "data chunk holds no whole frame (0 of 2 bytes)"},
      {riff_wave({{"fmt ", fmt_body(1, 1, 16)}, {"data", "x"}}), "data chunk holds no whole frame (1 of 2 bytes)"},
      {riff_size_0, "RIFF chunk is too short: 0 bytes declared"},
      {riff_wave({{"fmt ", fmt_body(1, 65535, 16)}, {"data", std::string(4096, '\0')}}),
       "too many channels: 65535 (at most 8)"},
  };
  for (const auto& [clip, reason] : clips) {
    const auto answer = transcribe({{"audio_base64", base64_encode(clip)}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.json(), Json({{"ok", false}, {"error", "invalid audio: " + reason}}));
  }
  // The answers alone would not prove this: the count shows that no clip was passed on.
  EXPECT_EQ(fake.report()["runs"], 0);
}

TEST_F(AsrEndpoints, StereoFramesReachTheComponentAsTheirTruncatedMean) {
  start();
  load_base(script({" x"}));
  ASSERT_EQ(transcribe({{"audio_base64", base64_encode(wav16(2, {1, 2, -1, -2}))}}).status, 200u);
  // The frames (1, 2) and (-1, -2) have means of 1.5 and -1.5, which become 1 and -1. Rounding
  // down would give -2 for the second, so the negative frame tells truncation apart. Division by
  // 32768 is exact in a float, so the values can be compared for equality.
  EXPECT_EQ(fake.report()["last_run"]["samples"], Json::array({1 / 32768.0, -1 / 32768.0}));
}

// The stand-in's own choice of threads is 2 for a transcription and 4 for its filter, which
// the service takes at most as many as the machine's hardware threads.
TEST_F(AsrEndpoints, TheThreadsSettingReachesTheComponentWhenItIsAWholeNumberFrom1To16) {
  const unsigned hardware = std::thread::hardware_concurrency();
  const int filter_default = hardware > 0 ? static_cast<int>(std::min(4u, hardware)) : 4;
  struct Case {
    Json settings;
    int threads;  // 0: the component's own choice
  };
  // The ends of the range, 1 and 16, are accepted. The values just outside it, a fraction and a
  // number written as text are ignored without an error, which leaves the library's own choice.
  const std::vector<Case> cases = {
      {Json::object(), 0}, {{{"asr_threads", 1}}, 1}, {{{"asr_threads", 16}}, 16},
      {{{"asr_threads", 0}}, 0}, {{{"asr_threads", 17}}, 0}, {{{"asr_threads", -1}}, 0},
      {{{"asr_threads", 1.5}}, 0}, {{{"asr_threads", "3"}}, 0}};
  for (const auto& [settings, threads] : cases) {
    SCOPED_TRACE(settings.dump());
    fake.reset();
    start(OSTRELO_FAKE_WHISPER, settings);
    load_base(script({" x"}));
    ASSERT_EQ(transcribe({{"audio_base64", kClip}}).status, 200u);
    EXPECT_EQ(fake.report()["last_run"]["threads"], threads > 0 ? threads : 2);
    // A valid setting goes to the filter as it is, even 16 on a machine with fewer hardware
    // threads; the limit applies to the default.
    EXPECT_EQ(fake.report()["vad_threads"], threads > 0 ? threads : filter_default);
    // The old server has to be gone before the next round: start() writes the new configuration
    // and builds the new server before its assignment would destroy the old one.
    server.reset();
  }
}

// A clip whose sample i is i / 32768, for telling which samples reached the transcription.
constexpr int kCountingClipSamples = 4000;  // 0.25 s, 25 hundredths of a second

// Values up to 3999 fit in 16 bits, and each sample differs from all others, so a wrong offset of
// even one sample shows.
std::vector<int> counting_samples() {
  std::vector<int> samples(kCountingClipSamples);
  for (int i = 0; i < kCountingClipSamples; ++i) samples[static_cast<std::size_t>(i)] = i;
  return samples;
}

// The clip's samples of each range [begin, end), with 1600 zeros (0.1 s) between ranges.
Json joined_ranges(const std::vector<std::pair<int, int>>& ranges) {
  std::vector<float> out;
  for (const auto& [begin, end] : ranges) {
    // Silence goes between ranges, so none is added while nothing has been written yet.
    if (!out.empty()) out.insert(out.end(), 1600, 0.0f);
    for (int i = begin; i < end; ++i) out.push_back(static_cast<float>(i / 32768.0));
  }
  return out;
}

// The stand-in's filter lengthens every segment but the last by 800 samples (0.05 s).
TEST_F(AsrEndpoints, OnlyTheSpeechTheFilterFindsIsTranscribedJoinedBySilence) {
  struct Case {
    const char* name;
    Json speech;                                // the segments, in hundredths of a second
    std::vector<std::pair<int, int>> expected;  // ranges of the clip's samples
  };
  // A hundredth of a second is 160 samples at 16 kHz. Segment 1 to 3 is samples 160 to 480, and
  // the overlap of 800 moves its end to 1280. Segment 5 to 24 would end at 3840 + 800 = 4640 and
  // is cut to the clip's 4000. Segment 10 to 10 is left out even though the overlap would give it
  // 800 samples, so its length is judged before the overlap is added.
  const std::vector<Case> cases = {
      {"two_segments", {{1, 3}, {10, 20}}, {{160, 1280}, {1600, 3200}}},
      {"one_segment_has_no_overlap", {{5, 10}}, {{800, 1600}}},
      {"overlap_ends_with_the_clip", {{5, 24}, {24, 25}}, {{800, 4000}, {3840, 4000}}},
      {"times_outside_the_clip_are_clamped", {{-3, 2}, {20, 40}}, {{0, 1120}, {3200, 4000}}},
      {"segments_without_length_are_left_out", {{10, 10}, {12, 8}, {15, 20}}, {{2400, 3200}}},
  };
  const std::string clip = base64_encode(wav16(1, counting_samples()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    // The filter model of the previous case would otherwise still be in the directory; without it,
    // this case's script is downloaded.
    std::filesystem::remove_all(asr_dir());
    site.put(std::string("/vad/") + kVadFile, Json{{"speech", c.speech}}.dump());
    start();
    load_base(script({" heard"}));
    EXPECT_EQ(transcribe({{"audio_base64", clip}}).json()["text"], "heard");
    // The ranges go into a single run, not one run for each segment.
    EXPECT_EQ(fake.report()["runs"], 1);
    EXPECT_EQ(fake.report()["last_run"]["samples"], joined_ranges(c.expected));
    server.reset();
  }
}

TEST_F(AsrEndpoints, AClipWithoutSpeechIsAnsweredWithEmptyTextAndNoTranscriptionRun) {
  site.put(std::string("/vad/") + kVadFile, Json{{"speech", Json::array()}}.dump());
  start();
  load_base(script({" made up"}, "de", 0.98765));
  // The language is still detected when there is no speech, and 0.98765 is rounded to three
  // places.
  EXPECT_EQ(transcribe({{"audio_base64", kClip}}).json(),
            Json({{"ok", true}, {"text", ""}, {"language", "de"}, {"languageProbability", 0.988}}));
  // A language given by the caller is returned as it is with probability 0.0, since nothing was
  // detected.
  EXPECT_EQ(transcribe({{"audio_base64", kClip}, {"language", "ja"}}).json(),
            Json({{"ok", true}, {"text", ""}, {"language", "ja"}, {"languageProbability", 0.0}}));
  const Json report = fake.report();
  EXPECT_EQ(report["vad_runs"], 2);
  EXPECT_EQ(report["runs"], 0);
  // The filter ran with the library's defaults (the report names them in sorted order).
  EXPECT_EQ(report["vad_params"], Json({{"max_speech_duration_s", std::numeric_limits<float>::max()},
                                        {"min_silence_duration_ms", 100},
                                        {"min_speech_duration_ms", 250},
                                        {"samples_overlap", 0.05f},
                                        {"speech_pad_ms", 30},
                                        {"threshold", 0.5}}));
}

TEST_F(AsrEndpoints, SegmentsAreTrimmedAndBlankOnesLeaveNoDoubleSpace) {
  start();
  // The blank segments are spaces, an ideographic space and an empty text; the others have white
  // space at either end, a tab included. Trimming each, dropping those left empty and joining with
  // one space gives the text expected below.
  load_base(script({" Hello,", "   ", "\u3000", "", " world. ", "\t again"}));
  EXPECT_EQ(transcribe({{"audio_base64", kClip}}).json()["text"], "Hello, world. again");
}

TEST_F(AsrEndpoints, LanguageIsPassedOrLeftToTheLibrarysDetection) {
  // The member's absence has its own flag because a null value is a case of its own.
  struct Case {
    const char* name;
    Json body_language;  // null: the member is absent
    bool with_member;
    Json model_script;
    std::string language;
    double probability;
    std::string passed;  // what the transcription run got
    int detections;
  };
  const Json detected = script({" x"}, "de", 0.98765);
  // Detection is tried and fails for this script, so the run gets "auto" and the language comes
  // from the run itself. The attempt still counts as one detection.
  const Json undetected = script({" x"}, "fr", std::nullopt);
  // A detected language is passed on to the run by name, so the run does not detect it a second
  // time. A region tag is cut to its language: zh-CN becomes zh.
  const std::vector<Case> cases = {
      {"absent", nullptr, false, detected, "de", 0.988, "de", 1},
      {"null", nullptr, true, detected, "de", 0.988, "de", 1},
      {"empty", "", true, detected, "de", 0.988, "de", 1},
      {"auto", "auto", true, detected, "de", 0.988, "de", 1},
      {"no_probability", nullptr, false, undetected, "fr", 0.0, "auto", 1},
      {"given", "ja", true, detected, "ja", 0.0, "ja", 0},
      {"region_tag", "zh-CN", true, detected, "zh", 0.0, "zh", 0},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    // Loading the size already in use does nothing, so the script without a probability needs
    // another size to take effect. The other cases share one script and can stay with base.
    put_model_file(c.language == "fr" ? "small" : "base", c.model_script);
    ASSERT_EQ(load(c.language == "fr" ? "small" : "base").json()["ok"], true);
    Json body = {{"audio_base64", kClip}};
    if (c.with_member) body["language"] = c.body_language;
    const Json answer = transcribe(body).json();
    EXPECT_EQ(answer, Json({{"ok", true}, {"text", "x"}, {"language", c.language},
                            {"languageProbability", c.probability}}));
    EXPECT_EQ(fake.report()["last_run"]["language"], c.passed);
    EXPECT_EQ(fake.report()["detections"], c.detections);
  }
}

// Both models load without trouble and fail in use: the transcription run returns -1, or the
// filter returns no segments object. Either has to end as a 500, not as an empty text.
TEST_F(AsrEndpoints, AFailureInsideTheComponentAnswers500) {
  Json failing = script({" x"});
  failing["fail"] = true;
  struct Case {
    const char* name;
    Json model;
    std::string filter_model;
  };
  const std::vector<Case> cases = {
      {"transcription", failing, "vad model"},
      {"filter", script({" x"}), Json{{"fail", true}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the next load fetch this case's filter model instead of keeping the previous one.
    std::filesystem::remove_all(asr_dir());
    site.put(std::string("/vad/") + kVadFile, c.filter_model);
    start();
    load_base(c.model);
    EXPECT_EQ(transcribe({{"audio_base64", kClip}}).status, 500u);
    server.reset();
  }
}

TEST_F(AsrEndpoints, WithoutTheFilterModelClipsAreTranscribedUnfilteredAndThatIsLoggedOnce) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // An empty answer is no file.
      {"not_to_be_had", [&] { site.put(std::string("/vad/") + kVadFile, ""); },
       "download of ggml-silero-v5.1.2.bin failed"},
      // The stand-in cannot load an empty file.
      {"not_loadable", [&] { std::ofstream(asr_dir() / kVadFile).flush(); },
       "the speech recognition component cannot load ggml-silero-v5.1.2.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    std::filesystem::remove_all(asr_dir());
    // The second case writes its file into this directory before the server is started, so it has
    // to exist already.
    std::filesystem::create_directories(asr_dir());
    c.arrange();
    start();
    LogCapture log;
    load_base(script({" x"}));
    // A second load gives the warning a chance to appear again; the count below expects it once
    // for both loads.
    put_model_file("tiny", script({" y"}));
    ASSERT_EQ(load("tiny").json()["ok"], true);

    const auto warnings = log.messages("WARNING");
    // Fatal, because the next line reads the first warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("[ASR] 无法获取语音活动检测模型，转写时不使用该过滤: " + c.reason))
        << warnings[0];
    // An empty filter file is not left behind, whether it came from the site or was there before.
    EXPECT_FALSE(std::filesystem::exists(asr_dir() / kVadFile));
    EXPECT_EQ(transcribe({{"audio_base64", kClip}}).json()["text"], "y");
    EXPECT_EQ(fake.report()["vad_runs"], 0);
    // Both samples arrive unchanged, with nothing cut out and no silence added.
    EXPECT_EQ(fake.report()["last_run"]["samples"], Json::array({100 / 32768.0, -100 / 32768.0}));
    server.reset();
  }
}

// Holds a transcription inside the library while another model replaces its own, then checks which
// model answered and when the old one was freed.
TEST_F(AsrEndpoints, ARunningTranscriptionKeepsItsModelWhileAnotherIsLoaded) {
  start();
  load_base(script({" from base"}));
  put_model_file("tiny", script({" from tiny"}));
  fake.hold(true);
  // Needs a thread of its own, since the request does not return while the run is held.
  auto running = std::async(std::launch::async, [this] { return transcribe({{"audio_base64", kClip}}); });
  // A waiting count of 1 means that the run is inside the library with its model in use; loading
  // tiny earlier would prove nothing.
  const bool held = eventually([this] { return fake.report()["waiting"] == 1; }, std::chrono::seconds(5));
  // Released before the assertion leaves the test: the future's destructor waits for the request,
  // and the hold would otherwise last into later tests.
  if (!held) fake.hold(false);
  ASSERT_TRUE(held);

  EXPECT_EQ(load("tiny").body, R"({"ok":true,"modelSize":"tiny"})");
  EXPECT_EQ(fake.report()["frees"], 0);  // the running transcription still holds base
  fake.hold(false);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get().json()["text"], "from base");
  // Polled, because the last use of the old model may end slightly after the answer has arrived.
  EXPECT_TRUE(eventually([this] { return fake.report()["frees"] == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(transcribe({{"audio_base64", kClip}}).json()["text"], "from tiny");
  // One filter for the process, which outlives the model it came with.
  EXPECT_EQ(fake.report()["vad_loads"], 1);
  EXPECT_EQ(fake.report()["vad_frees"], 0);
  // The filter ran once for each of the two transcriptions, on either side of the model change.
  EXPECT_EQ(fake.report()["vad_runs"], 2);
}

// Both bodies are valid JSON, an array and a text, so it is their type that is refused. No model
// is loaded, yet the answer is 422 and not the usual message about a missing model.
TEST_F(AsrEndpoints, ABodyThatIsNotAnObjectIsRefusedBeforeTheManager) {
  start();
  EXPECT_EQ(server->request("POST", "/api/v1/asr/model", "[1]").status, 422u);
  EXPECT_EQ(server->request("POST", "/api/v1/asr/transcribe", "\"clip\"").status, 422u);
}

// Uses the manager directly, without a server, so that the proxy can be handed to it.
TEST(AsrDownloadProxy, ModelsAreFetchedThroughTheProxy) {
  TempDataDir data;
  FakeFileServer site;
  FakeConnectProxy proxy;
  FakeWhisperControls fake{OSTRELO_FAKE_WHISPER};
  // Names under .invalid are reserved and never resolve, so a download can succeed only if the
  // proxy makes the connection. The port is that of the loopback site.
  const std::string host = "models.example.invalid:" + std::to_string(site.port());
  site.put("/m/ggml-tiny-q8_0.bin", script({" t"}).dump());
  site.put(std::string("/m/") + kVadFile, "vad");
  data.write_config({{"asr_library", OSTRELO_FAKE_WHISPER},
                     {"asr_model_base_url", "http://" + host + "/m"},
                     {"asr_vad_base_url", "http://" + host + "/m"}});
  // Built after the file has been written, so that it can find the addresses above.
  Config config;
  asr::ASRManager manager(config, platform::parse_proxy_address(proxy.address()));

  EXPECT_EQ(manager.ensure_model("tiny"), Json({{"ok", true}, {"modelSize", "tiny"}}));
  // Two entries for the same host: one for the model and one for the filter model, so neither
  // download went around the proxy.
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{host, host}));
  EXPECT_TRUE(std::filesystem::exists(manager.model_dir() / "ggml-tiny-q8_0.bin"));
}

}  // namespace
}  // namespace ostrelo
