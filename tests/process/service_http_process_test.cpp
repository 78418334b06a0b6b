// The service as its users run it: the daemon of an installation, with a data directory
// of its own, asked over HTTP. The same cases run against the Windows build under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "child_process.hpp"
#include "core/json_text.hpp"
#include "fake_http_service.hpp"
#include "fake_voice_service.hpp"
#include "service_processes.hpp"
#include "service_target.hpp"
#include "test_certificate.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using testing::HasSubstr;
using testing::IsEmpty;

// Used both in the settings that start writes and in the answer the translation test scripts, so
// the two paths stay the same.
constexpr const char* kGoogle = "/clients5/translate_a/single";

// A test calls start, which writes the configuration, launches the daemon and waits until it
// answers, and then talks to it through request. The order of the members matters at the end:
// daemon is declared last and so destroyed first, before the installation, the fake providers and
// the data directory it uses.
class ServiceOverHttp : public testing::Test {
 protected:
  // Starts the daemon with these settings besides its port, the free translation
  // providers on the loopback fake and the local translation server where nothing listens,
  // written to the config.json of its data folder (the test's own unless given).
  void start(Json settings = Json::object(), const fs::path& data_folder = {}) {
    // These assignments come after the caller's settings and so win over equal keys. New keys are
    // appended in this order, which ASavedSettingWritesTheWholeConfigurationFile expects to find
    // in the saved file.
    settings["port"] = port;
    settings["google_clients5_url"] = providers.url(kGoogle);
    settings["google_gtx_url"] = providers.url("/gtx");
    settings["mymemory_url"] = providers.url("/mymemory");
    settings["hy_mt_port"] = free_port();
    const fs::path folder = data_folder.empty() ? data.data_dir() : data_folder;
    fs::create_directories(folder);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon starts. Binary mode keeps the bytes as dump_file made them.
    std::ofstream(folder / "config.json", std::ios::binary) << json_text::dump_file(settings);
    daemon = std::make_unique<ChildProcess>(installation.service(), std::vector<std::string>{"--daemon"},
                                            std::string());
    // The message is built only when the wait fails, so finish is not called on a daemon that
    // answered. ASSERT_TRUE returns without a value, so start has to stay a void function.
    ASSERT_TRUE(eventually([&] { return answers_health(port); }, kProcessDeadline))
        << daemon->finish(std::chrono::milliseconds(0)).err;
  }

  HttpAnswer request(const std::string& method, const std::string& target, const std::string& body = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    return http_request(port, method, target, body, headers);
  }
  // Reads the log under the test's own data folder. A test that gives start another folder has to
  // read the log there.
  std::string service_log() const { return read_text(data.data_dir() / "logs" / "service.log"); }

  TempDataDir data;
  std::uint16_t port = free_port();
  FakeHttpService providers;
  DaemonReaper reaper{data.root()};
  Installation installation{data.root()};
  std::unique_ptr<ChildProcess> daemon;
};

// Follows the target and not the machine that runs the test, since the Windows build runs under
// Wine.
std::string platform_line_break() { return service_target().windows() ? "\r\n" : "\n"; }

TEST_F(ServiceOverHttp, StartsFromItsConfigurationAndAnswersTheGeneralEndpoints) {
  start({{"translation_provider", "free"}, {"voice", "zh-CN-XiaoxiaoNeural"}});
  const std::string data_dir = service_path_text(data.data_dir());

  // Compared as text, so the order of the keys and the spacing count; the health answer below is
  // compared as parsed JSON.
  EXPECT_EQ(request("GET", "/").body,
            R"({"service":"Kelunda Ostrelo 本地服务","version":"0.1.0","status":"running",)"
            R"("endpoints":{"health":"/health","tts":"/api/v1/tts","cache_subtitle":"/api/v1/cache/subtitle"}})");
  EXPECT_EQ(request("GET", "/health").json(),
            (Json{{"status", "ok"}, {"service", "ostrelo-local"}, {"version", "0.1.0"},
                  {"tts_engine", "edge-tts"}, {"network", true}, {"cache_dir", data_dir},
                  {"translation", true}}));
  EXPECT_EQ(request("GET", "/config/translation").json()["provider"], "free");

  const std::string log = service_log();
  // The line feed right after the path shows that nothing follows it. The log is expected to use a
  // bare line feed on both targets, unlike config.json.
  EXPECT_THAT(log, HasSubstr("缓存目录已就绪: " + data_dir + "\n"));
  EXPECT_THAT(log, HasSubstr("HTTP 服务已启动: http://127.0.0.1:" + std::to_string(port)));
  // Nothing has been cached yet, so the folders must come from the start and not from a first
  // write.
  for (const char* folder : {"audio", "subtitles", "engines"}) {
    EXPECT_TRUE(fs::is_directory(data.data_dir() / folder)) << folder;
  }
}

// A changed setting writes the whole configuration: the table's keys in order, then the
// file's own, in the platform's line breaks, non-ASCII text as itself.
TEST_F(ServiceOverHttp, ASavedSettingWritesTheWholeConfigurationFile) {
  // The file begins with six keys, note and the five that start sets. After the change it has 21,
  // because the table's other settings are written out as well.
  start({{"note", "字幕"}});
  ASSERT_EQ(request("POST", "/config/translation", R"({"provider": "baidu"})").status, 200u);

  const std::string text = read_text(data.data_dir() / "config.json");
  const std::string br = platform_line_break();
  // start put port after note, yet it is expected second here: a key the table knows moves to the
  // table's place.
  EXPECT_TRUE(text.starts_with("{" + br + "  \"host\": \"127.0.0.1\"," + br +
                               "  \"port\": " + std::to_string(port) + "," + br))
      << text;
  EXPECT_THAT(text, HasSubstr("  \"translation_provider\": \"baidu\"," + br));
  EXPECT_THAT(text, HasSubstr("  \"note\": \"字幕\"," + br));
  if (service_target().windows()) {
    // Finds the first line feed and the first CR LF: in a text that opens with a brace and CR LF
    // they are at 2 and 1. A bare line feed before that would be found first and break the
    // equation.
    EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1) << "a bare line feed in " << text;
  }
  std::vector<std::string> keys;
  const Json written = Json::parse(text);
  // Collected into a vector so that the order is compared too: 16 keys of the table, then the five
  // it does not know, in the order the file had them.
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "host", "port", "voice", "rate", "pitch", "volume", "cache_subtitles",
                      "cache_tts_audio", "log_level", "fish_engine_port", "github_mirror",
                      "translation_provider", "deepl_api_key", "deepl_api_host", "baidu_app_id",
                      "baidu_app_key", "note", "google_clients5_url", "google_gtx_url",
                      "mymemory_url", "hy_mt_port"}));
}

struct VideoCase {
  const char* name;
  std::string video_id;
  std::string file_name;          // of the cue file on Linux
  std::string windows_file_name;  // where Windows refuses the name
};

void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class SubtitleRoundTrip : public ServiceOverHttp, public testing::WithParamInterface<VideoCase> {};

TEST_P(SubtitleRoundTrip, StoresReadsAndRemovesTheCuesOfAVideo) {
  start();
  const std::string& video_id = GetParam().video_id;
  // The test looks into the folder itself, past the service, so it needs the name that the target
  // gives the file.
  const fs::path file = data.data_dir() / "subtitles" /
                        (service_target().windows() ? GetParam().windows_file_name : GetParam().file_name);
  const Json cues = Json::array({Json{{"cue_id", "1"}, {"text", "你先走吧"}, {"start_time", 1.5}, {"end_time", 3.0}},
                                 Json{{"cue_id", "2"}, {"text", "Go ahead"}, {"start_time", 3.0}, {"end_time", 4.25}}});
  // In the query the id has to be percent-encoded, since some rows hold a space, a question mark
  // or letters outside ASCII. The POST carries it unchanged in its JSON body.
  const std::string target = "/api/v1/cache/subtitle?video_id=" + url_encode(video_id);

  const HttpAnswer saved = request("POST", "/api/v1/cache/subtitle",
                                   json_text::dump_compact(Json{{"video_id", video_id}, {"cues", cues}}));
  EXPECT_EQ(saved.body, R"({"saved":true,"count":2})");
  EXPECT_TRUE(fs::is_regular_file(file)) << file;
  // The id must come back as it was sent. It could not be recovered from the file name, where
  // different characters have become the same underscore.
  EXPECT_EQ(request("GET", target).json(), (Json{{"video_id", video_id}, {"cues", cues}}));

  EXPECT_EQ(request("DELETE", target).body, R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(file));
  // After the removal the video reads as one without cues.
  EXPECT_EQ(request("GET", target).json()["cues"], Json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SubtitleRoundTrip,
    testing::Values(VideoCase{"plain", "abc-1", "abc_1.json", "abc_1.json"},
                    VideoCase{"letters_of_other_scripts", "字幕 ٣", "字幕_٣.json", "字幕_٣.json"},
                    VideoCase{"device_name", "CON", "CON.json", "CON_.json"},
                    VideoCase{"device_name_with_digit", "com1", "com1.json", "com1_.json"},
                    VideoCase{"device_name_with_extension", "nul.txt", "nul_txt.json", "nul_txt.json"},
                    VideoCase{"characters_windows_refuses", "a<b>:c|d?*", "a_b__c_d__.json", "a_b__c_d__.json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceOverHttp, ShutdownRefusesAWebPageAndStopsForTheExtension) {
  start();
  const HttpAnswer refused = request("POST", "/api/v1/shutdown", {}, {{"Origin", "https://example.com"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"detail":"forbidden"})");
  // A service that had accepted the stop would still answer during that delay, so asking at once
  // would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the 0.3 s of a stop
  EXPECT_TRUE(answers_health(port)) << "a refused shutdown stopped the service";

  const HttpAnswer accepted =
      request("POST", "/api/v1/shutdown", {}, {{"Origin", "chrome-extension://abcdefghijklmnop"}});
  EXPECT_EQ(accepted.body, R"({"ok":true})");
  // The answer comes before the process ends, so the end is awaited before the exit code and the
  // log are checked.
  const ChildResult result = daemon->finish(kProcessDeadline);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, exit_code_after_shutdown()) << result.err;
  EXPECT_THAT(service_log(), HasSubstr("收到停止请求，服务退出"));
}

TEST_F(ServiceOverHttp, TranslatesThroughTheProviderChain) {
  // The inner list holds the translation first and the source text second; the service is expected
  // to return the first.
  providers.on(kGoogle, ScriptedAnswer::json(R"([[["你好，世界","Hello, world",null]]])"));
  start({{"translation_provider", "free"}});

  const HttpAnswer answer = request("POST", "/api/v1/translate",
                                    R"({"text": "Hello, world", "source_lang": "en", "target_lang": "zh-CN"})");
  EXPECT_EQ(answer.json(), (Json{{"ok", true}, {"text", "你好，世界"}, {"provider", "engine"},
                                 {"cached", false}, {"error", nullptr}}));
  // The free providers share this one fake, so a count of 1 shows that the chain stopped at the
  // first one that answered.
  ASSERT_EQ(providers.request_count(), 1u);
  EXPECT_EQ(providers.requests().at(0).query_value("q"), "Hello, world");
}

// Speech through the voice service over wss://, whose authority the service's system
// trusts as a user's would (the Windows build checks the server against the system's
// store, the Linux build against OpenSSL's file of roots); an authority it does not trust
// is refused before the service's request reaches the handshake.
struct VoiceTrustCase {
  const char* name;
  bool trusted;
};

void PrintTo(const VoiceTrustCase& c, std::ostream* os) { *os << c.name; }

class SpeechOverTls : public ServiceOverHttp, public testing::WithParamInterface<VoiceTrustCase> {};

TEST_P(SpeechOverTls, SpeaksThroughAVoiceServiceOfATrustedAuthorityOnly) {
  // The certificate and the endpoint below use the same name, because a TLS client checks the host
  // it asked for against the certificate.
  const TestCertificate certificate = make_test_certificate("localhost");
  FakeVoiceService voice(FakeVoiceOptions{.certificate_pem = certificate.certificate_pem,
                                          .private_key_pem = certificate.private_key_pem});
  // One answer in three pieces, which the service has to join into the body ID3-spoken-line.
  voice.script({VoiceAnswer::with_audio({"ID3", "-spoken", "-line"})});
  // An optional, so that the trust can be set up inside the if and still last to the end of the
  // test. It is in place before start launches the daemon.
  std::optional<TrustedByTheService> trust;
  if (GetParam().trusted) trust.emplace(certificate.certificate_pem, data.root());
  start({{"edge_tts_endpoint", voice.endpoint("localhost")}});

  const std::string body = R"({"text": "你好，世界", "voice": "zh-CN-XiaoxiaoNeural"})";
  const HttpAnswer first = request("POST", "/api/v1/tts", body);
  if (!GetParam().trusted) {
    EXPECT_EQ(first.status, 502u) << first.body;
    EXPECT_EQ(first.json()["detail"]["error_code"], "EDGE_TTS_NETWORK_ERROR") << first.body;
    EXPECT_EQ(voice.connections(), 0);
    return;
  }
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("content-type"), "audio/mpeg");
  EXPECT_EQ(first.header("x-cache"), "miss");
  EXPECT_EQ(first.body, "ID3-spoken-line");
  // The same body again, so the cache should answer. The single entry in received below confirms
  // that the voice service was not asked twice.
  const HttpAnswer second = request("POST", "/api/v1/tts", body);
  EXPECT_EQ(second.header("x-cache"), "hit");
  EXPECT_EQ(second.body, first.body);

  ASSERT_EQ(voice.received().size(), 1u);
  EXPECT_EQ(voice.received()[0].server_name, "localhost");
  // The caller gives the short name and the voice service gets the long one, with the locale split
  // off: zh-CN-XiaoxiaoNeural becomes (zh-CN, XiaoxiaoNeural).
  EXPECT_EQ(voice.received()[0].voice, "Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoxiaoNeural)");
  EXPECT_EQ(voice.received()[0].text, "你好，世界");
  EXPECT_THAT(voice.problems(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, SpeechOverTls,
                         testing::Values(VoiceTrustCase{"trusted_authority", true},
                                         VoiceTrustCase{"untrusted_authority", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the variable that names the user's data folder (LOCALAPPDATA on Windows,
// XDG_DATA_HOME elsewhere) the service keeps its data in the user's profile:
// AppData\Local\Ostrelo there, where the Wine prefix's user has a name that is not ASCII,
// and .local/share/Ostrelo under the home folder elsewhere.
class DataFolderFallback : public ServiceOverHttp {
 protected:
  // Runs after the members are built, so unset is already in force. One place is kept in two
  // spellings: folder is the path by which the test reaches it, folder_text the one the service is
  // expected to report.
  DataFolderFallback() {
    if (service_target().windows()) {
      // USER and WINEPREFIX must be set in the test's environment. The prefix's drive_c is what
      // the service sees as drive C:.
      const std::string user = std::getenv("USER");
      folder = fs::path(std::getenv("WINEPREFIX")) / "drive_c" / "users" / user / "AppData" / "Local" / "Ostrelo";
      folder_text = "C:\\users\\" + user + "\\AppData\\Local\\Ostrelo";
    } else {
      // Relies on the daemon's home folder being home under the test's root.
      folder = data.root() / "home" / ".local" / "share" / "Ostrelo";
      folder_text = folder.string();
    }
  }
  ~DataFolderFallback() override {
    daemon.reset();  // ended before its folder goes
    std::error_code ignored;
    // On Windows the folder lies in the Wine prefix, outside the test's root, and if left there
    // would fail the first check of the next run. The overload with an error code reports a
    // failure without throwing, as a destructor should.
    fs::remove_all(folder, ignored);
  }

  fs::path folder;
  std::string folder_text;
  // Built after the base class and its data, so it takes away the variable that named
  // data.data_dir() until then. The daemon inherits the environment when it starts, so this has to
  // happen before start.
  ScopedEnvironmentVariable unset{service_target().windows() ? "LOCALAPPDATA" : "XDG_DATA_HOME", std::nullopt};
};

TEST_F(DataFolderFallback, LiesInTheUsersProfile) {
  // A folder that is already there could hold an older log or cue file that satisfies the checks
  // below.
  ASSERT_FALSE(fs::exists(folder)) << folder;
  // The test's port is written to the config.json in this folder alone, so the daemon's answer on
  // that port shows that it found the folder by itself.
  start({}, folder);

  EXPECT_EQ(request("GET", "/health").json()["cache_dir"], folder_text);
  // service_log would look in data.data_dir(), so the log is read by its path.
  EXPECT_THAT(read_text(folder / "logs" / "service.log"), HasSubstr("缓存目录已就绪: " + folder_text));
  const HttpAnswer saved = request("POST", "/api/v1/cache/subtitle",
                                   R"({"video_id": "字幕", "cues": [{"cue_id": "1", "text": "一", "start_time": 0, "end_time": 1}]})");
  EXPECT_EQ(saved.body, R"({"saved":true,"count":1})");
  EXPECT_TRUE(fs::is_regular_file(folder / "subtitles" / "字幕.json"));
  EXPECT_FALSE(fs::exists(data.data_dir())) << "the folder the variable named before";
}

}  // namespace
}  // namespace ostrelo
