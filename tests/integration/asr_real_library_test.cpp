// The speech recognition endpoints through the real component, built from its pinned
// source, with model files written by the tests (random weights, the real format) and
// downloaded by the service from a loopback site. What the component hears is arbitrary;
// what is checked is that the service's whole path through it holds: the download, the
// load, the structures handed over, the transcription, the language detection, the
// voice-activity filter and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <numbers>

#include "asr/asr_manager.hpp"
#include "asr_support.hpp"
#include "fake_file_server.hpp"
#include "real_whisper_paths.hpp"
#include "test_support.hpp"
#include "whisper_model_files.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

constexpr const char* kVadFile = "ggml-silero-v5.1.2.bin";

const std::string& tiny_model() {
  static const std::string model = random_whisper_model(1);
  return model;
}

const std::string& base_model() {
  static const std::string model = random_whisper_model(2);
  return model;
}

// A 16 kHz clip of a wavering tone, the same on every channel.
std::string tone_clip(double seconds, std::uint16_t channels = 1) {
  const auto frames = static_cast<std::size_t>(seconds * 16000);
  std::vector<int> samples;
  samples.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const int value = static_cast<int>(9000.0 * std::sin(2 * std::numbers::pi * 220.0 * t) *
                                       (1.2 + std::sin(2 * std::numbers::pi * 3.0 * t)));
    for (std::uint16_t c = 0; c < channels; ++c) samples.push_back(value);
  }
  return base64_encode(wav16(channels, samples));
}

// What every successful answer holds, whatever the model heard.
void expect_transcript(const Json& answer) {
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_TRUE(answer["text"].is_string()) << answer.dump();
  ASSERT_TRUE(answer["language"].is_string()) << answer.dump();
  EXPECT_FALSE(answer["language"].get<std::string>().empty());
  ASSERT_TRUE(answer["languageProbability"].is_number()) << answer.dump();
  EXPECT_GE(answer["languageProbability"].get<double>(), 0.0);
  EXPECT_LE(answer["languageProbability"].get<double>(), 1.0);
}

class RealAsr : public testing::Test {
 public:
  // The voice-activity model: one that hears speech everywhere, one that hears none, a
  // file that is no such model, or none at all (the site answers 404).
  enum class Vad { speech, silence, damaged, missing };

 protected:
  TempDataDir data;
  FakeFileServer site;
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    site.put("/models/ggml-tiny-q8_0.bin", tiny_model());
    site.put("/models/ggml-base-q8_0.bin", base_model());
  }

  // Without the filter unless a test is about it, so that the other tests hand the
  // transcription their clips whole.
  void start(Vad vad = Vad::missing) {
    const std::string vad_path = std::string("/vad/") + kVadFile;
    if (vad == Vad::speech || vad == Vad::silence) {
      site.put(vad_path, fixed_voice_activity_model(vad == Vad::speech, 3));
    } else if (vad == Vad::damaged) {
      site.put(vad_path, "<html>a page in place of the model</html>");
    }
    // One thread, for the transcription and its filter: the library's threads wait for
    // each other busily, which a test program sharing two cores with another one turns
    // into minutes.
    data.write_config({{"asr_library", OSTRELO_REAL_WHISPER},
                       {"asr_threads", 1},
                       {"asr_model_base_url", site.url("/models")},
                       {"asr_vad_base_url", site.url("/vad")}});
    server = std::make_unique<TestServer>();
  }

  std::filesystem::path asr_dir() const { return data.data_dir() / "asr"; }

  HttpAnswer load(const std::string& size) const {
    return server->request("POST", "/api/v1/asr/model", Json{{"size", size}}.dump());
  }
  HttpAnswer transcribe(const Json& body) const {
    return server->request("POST", "/api/v1/asr/transcribe", body.dump());
  }
  // The answer of a transcription that is to succeed; null when it did not.
  Json transcribed(const Json& body) const {
    const auto answer = transcribe(body);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.status == 200 ? answer.json() : Json();
  }
  Json status() const { return server->request("GET", "/api/v1/asr/status").json(); }
};

TEST_F(RealAsr, LoadsADownloadedModelAndTranscribesWithAndWithoutALanguage) {
  start();
  EXPECT_EQ(status()["available"], true);
  EXPECT_EQ(status()["modelReady"], false);

  ASSERT_EQ(load("tiny").body, R"({"ok":true,"modelSize":"tiny"})");
  EXPECT_EQ(read_text(asr_dir() / "ggml-tiny-q8_0.bin"), tiny_model());
  EXPECT_EQ(status()["modelSize"], "tiny");

  struct Case {
    const char* name;
    Json body;
  };
  const std::string mono = tone_clip(1.0);
  const std::vector<Case> cases = {
      {"absent", {{"audio_base64", mono}}},
      {"auto", {{"audio_base64", mono}, {"language", "auto"}}},
      {"en", {{"audio_base64", mono}, {"language", "en"}}},
      {"stereo", {{"audio_base64", tone_clip(1.0, 2)}}},
  };
  std::map<std::string, Json> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers[c.name] = transcribed(c.body);
    expect_transcript(answers[c.name]);
    EXPECT_FALSE(answers[c.name]["text"].get<std::string>().empty());
  }
  // Detected: a probability from the component. Given: that language, no probability.
  EXPECT_GT(answers["absent"]["languageProbability"].get<double>(), 0.0);
  EXPECT_EQ(answers["auto"], answers["absent"]);
  EXPECT_EQ(answers["en"]["language"], "en");
  EXPECT_EQ(answers["en"]["languageProbability"], 0.0);
  // The same samples averaged from two equal channels are the mono clip's samples.
  EXPECT_EQ(answers["stereo"], answers["absent"]);
}

TEST_F(RealAsr, TranscriptionsAtOnceOnOneModelEachGetTheirOwnResult) {
  start();
  ASSERT_EQ(load("tiny").body, R"({"ok":true,"modelSize":"tiny"})");
  const Json alone = transcribed({{"audio_base64", tone_clip(1.0)}});
  std::vector<std::future<Json>> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(std::async(std::launch::async, [this] { return transcribed({{"audio_base64", tone_clip(1.0)}}); }));
  }
  for (auto& answer : running) EXPECT_EQ(answer.get(), alone);
}

TEST_F(RealAsr, ALongClipIsTranscribedWhileTheServiceAnswersOtherRequests) {
  start();
  ASSERT_EQ(load("tiny").body, R"({"ok":true,"modelSize":"tiny"})");
  const std::string clip = tone_clip(60.0);
  auto running = std::async(std::launch::async, [&] { return transcribe({{"audio_base64", clip}}); });

  int answered_meanwhile = 0;
  while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const auto health = server->request("GET", "/health");
    ASSERT_EQ(health.status, 200u);
    if (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++answered_meanwhile;
  }
  EXPECT_GT(answered_meanwhile, 0);
  const auto answer = running.get();
  ASSERT_EQ(answer.status, 200u) << answer.body;
  expect_transcript(answer.json());
  EXPECT_FALSE(answer.json()["text"].get<std::string>().empty());
}

struct VadCase {
  const char* name;
  RealAsr::Vad vad;
  bool text_expected;
};

void PrintTo(const VadCase& c, std::ostream* os) { *os << c.name; }

class RealAsrFilter : public RealAsr, public testing::WithParamInterface<VadCase> {};

TEST_P(RealAsrFilter, DecidesWhatIsTranscribed) {
  LogCapture log;
  start(GetParam().vad);
  ASSERT_EQ(load("tiny").body, R"({"ok":true,"modelSize":"tiny"})");
  const Json answer = transcribed({{"audio_base64", tone_clip(1.0)}});
  expect_transcript(answer);
  EXPECT_EQ(!answer["text"].get<std::string>().empty(), GetParam().text_expected) << answer.dump();
  // Without a usable model, the clip is transcribed unfiltered, and that is said once.
  const bool usable = GetParam().vad == Vad::speech || GetParam().vad == Vad::silence;
  EXPECT_EQ(std::filesystem::exists(asr_dir() / kVadFile), usable);
  EXPECT_EQ(log.messages("WARNING").size(), usable ? 0u : 1u);
  EXPECT_EQ(transcribed({{"audio_base64", tone_clip(1.0)}}), answer);
  EXPECT_EQ(log.messages("WARNING").size(), usable ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, RealAsrFilter,
                         testing::Values(VadCase{"hears_speech", RealAsr::Vad::speech, true},
                                         VadCase{"hears_none", RealAsr::Vad::silence, false},
                                         VadCase{"damaged", RealAsr::Vad::damaged, true},
                                         VadCase{"not_to_be_had", RealAsr::Vad::missing, true}));

TEST_F(RealAsr, ADamagedModelAnswers500IsRemovedAndTheModelBeforeStays) {
  struct Case {
    const char* name;
    std::string file;
  };
  std::string wrong_width = tiny_model();
  wrong_width[4 + 4 * 2] = 48;  // n_audio_state, which the tensors do not have
  const std::vector<Case> cases = {
      {"not_a_model", "<html>a page in place of the model</html>"},
      {"first_half", tiny_model().substr(0, tiny_model().size() / 2)},
      {"wrong_width", wrong_width},
  };
  start();
  ASSERT_EQ(load("base").body, R"({"ok":true,"modelSize":"base"})");
  const Json before = transcribed({{"audio_base64", tone_clip(1.0)}});
  expect_transcript(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.put("/models/ggml-tiny-q8_0.bin", c.file);
    EXPECT_EQ(load("tiny").status, 500u);
    EXPECT_FALSE(std::filesystem::exists(asr_dir() / "ggml-tiny-q8_0.bin"));
    EXPECT_EQ(status()["modelSize"], "base");
    EXPECT_EQ(transcribed({{"audio_base64", tone_clip(1.0)}}), before);
  }
  // A whole file afterwards is fetched anew and loaded.
  site.put("/models/ggml-tiny-q8_0.bin", tiny_model());
  EXPECT_EQ(load("tiny").body, R"({"ok":true,"modelSize":"tiny"})");
}

}  // namespace
}  // namespace ostrelo
