/*
 * Runs the translation, provider setting and engine routes of a real server whose outside services
 * are replaced by one scripted loopback fake. Each test scripts the fake, changes the stored
 * settings if needed, and only then starts the server. Results are checked from three sides: the
 * answer, the requests that the fake received, and the captured warnings. A count of requests at
 * the fake is how the tests show that a line was answered from the cache or without any provider.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/json_text.hpp"
#include "fake_http_service.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

constexpr const char* kGoogle = "/clients5/translate_a/single";
constexpr const char* kGtx = "/gtx/translate_a/single";
constexpr const char* kMyMemory = "/get";

// The real server with every outside provider and the local translation server on one
// loopback fake; "fish" has a port where nothing listens.
class TranslateEndpoints : public testing::Test {
 protected:
  TempDataDir data;
  FakeHttpService fake;
  LogCapture log;
  std::unique_ptr<TestServer> server;

  // Runs before each test body, but does not start the server, so a test can still replace or
  // extend these settings. One fake plays several services, told apart by path, which is why the
  // tests script and count by path.
  void SetUp() override {
    data.write_config({{"baidu_api_url", fake.url("/baidu")},
                       {"deepl_api_host", fake.url("")},
                       {"google_clients5_url", fake.url(kGoogle)},
                       {"google_gtx_url", fake.url(kGtx)},
                       {"mymemory_url", fake.url(kMyMemory)},
                       {"hy_mt_port", fake.port()},
                       {"fish_engine_port", free_port()}});
  }

  // Kept apart from SetUp so that scripts and settings come first. The server is the last member
  // and so is destroyed first, while the fake, the log and the directory still exist.
  void start() { server = std::make_unique<TestServer>(); }

  HttpAnswer translate(const Json& body) const {
    return server->request("POST", "/api/v1/translate", json_text::dump_compact(body));
  }
  HttpAnswer set_provider(const std::string& provider) const {
    return server->request("POST", "/config/translation", json_text::dump_compact(Json{{"provider", provider}}));
  }
  Json provider_payload() const { return server->request("GET", "/config/translation").json(); }
  std::string config_file() const { return read_text(data.data_dir() / "config.json"); }
};

// Text that is empty once trimmed is a 200 with "ok":false, not a 422, and no provider is asked.
TEST_F(TranslateEndpoints, BlankTextIsAnsweredWithoutAnyProvider) {
  start();
  const auto answer = translate({{"text", "   "}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":false,"text":"","provider":"","cached":false,"error":"empty text"})");
  EXPECT_EQ(fake.request_count(), 0u);
}

// The two rounds give identical bodies, yet the fake sees one request: the second answer comes
// from the cache although "cached" remains false. Spaces around the text are removed before it is
// sent, and "auto" goes out as "zh-CN".
TEST_F(TranslateEndpoints, AnAutoTargetIsChineseAndTheLineIsCached) {
  fake.on(kGoogle, ScriptedAnswer::json(R"([[["你好，世界","Hello, world",null]]])"));
  start();
  for (int round = 0; round < 2; ++round) {
    const auto answer = translate({{"text", " Hello, world "}, {"target_lang", "auto"}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"ok":true,"text":"你好，世界","provider":"engine","cached":false,"error":null})");
  }
  const auto sent = fake.requests(kGoogle);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query_value("tl"), "zh-CN");
  EXPECT_EQ(sent[0].query_value("q"), "Hello, world");
}

// The Latin "OK" in the line and the stated source "en" do not matter: the line counts as already
// Chinese and is returned without a request.
TEST_F(TranslateEndpoints, ALineInTheTargetsScriptComesBackAsItIs) {
  start();
  const auto answer = translate({{"text", "你好世界 OK"}, {"target_lang", "zh-CN"}, {"source_lang", "en"}});
  EXPECT_EQ(answer.json()["ok"], true);
  EXPECT_EQ(answer.json()["text"], "你好世界 OK");
  EXPECT_EQ(fake.request_count(), 0u);
}

// 65,536 bytes: one letter, then 21,845 ideographs of three bytes each.
std::string text_of_64_kib() {
  std::string text = "a";
  for (int i = 0; i < 21'845; ++i) text += "\u5b57";
  return text;
}

TEST_F(TranslateEndpoints, ATextBeyondTheBoundIsRefusedBeforeAnyWork) {
  start();
  const std::string at_the_bound = text_of_64_kib();
  // Exactly at the bound the text is accepted. Being Chinese, it comes back unchanged without a
  // provider, so the case needs no script.
  const auto answer = translate({{"text", at_the_bound}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.json()["text"], at_the_bound);

  EXPECT_EQ(translate({{"text", at_the_bound + "b"}}).status, 422u);
  // One byte more, in a line that would otherwise go to the providers.
  const auto refused = translate({{"text", std::string(65'537, 'x')}});
  EXPECT_EQ(refused.status, 422u);
  const Json error = refused.json()["detail"][0];
  EXPECT_EQ(error["type"], "string_too_long");
  EXPECT_EQ(error["loc"], Json::array({"body", "text"}));
  EXPECT_EQ(error["ctx"], Json({{"max_bytes", 65536}}));
  // The refused text is over 64 KiB, so a body under 1,024 bytes shows that the error does not
  // repeat it.
  EXPECT_LT(refused.body.size(), 1024u);
  EXPECT_EQ(fake.request_count(), 0u);
}

// The bound counts bytes: four ideographs of three bytes make 12 and pass, and the "!" makes 13
// and is refused.
TEST_F(TranslateEndpoints, TheTextBoundIsASetting) {
  data.write_config({{"translate_max_text_bytes", 12}});
  start();
  EXPECT_EQ(translate({{"text", "\u5b57\u5b57\u5b57\u5b57"}}).json()["ok"], true);
  EXPECT_EQ(translate({{"text", "\u5b57\u5b57\u5b57\u5b57!"}}).status, 422u);
}

// Only the last provider of the chain has a script here. When all fail, the answer is still a 200,
// and its error gives that provider's reason alone. A request without "text" is a different matter
// and gets a 422.
TEST_F(TranslateEndpoints, AFailedChainIsOkFalseWithTheReason) {
  fake.on(kMyMemory, ScriptedAnswer::json(R"({"responseStatus":403,"responseData":null})"));
  start();
  const auto answer = translate({{"text", "Hello"}});
  EXPECT_EQ(answer.status, 200u);
  const std::string error = "所有翻译提供商均失败: mymemory status=403";
  EXPECT_EQ(answer.json(), Json::parse(R"({"ok":false,"text":"","provider":"","cached":false,"error":")" + error +
                                       R"("})"));
  EXPECT_TRUE(log.contains("WARNING", "翻译失败: " + error));
  EXPECT_EQ(translate({{"source_lang", "en"}}).status, 422u);
}

TEST_F(TranslateEndpoints, AnUnsupportedTargetIsRepeatedCutInTheWarnings) {
  // The stored settings are read, extended and written back, so the fake's addresses stay in them.
  // The keys make deepl and baidu configured, so both are tried and both refuse the target.
  Json settings = Json::parse(config_file());
  settings.update(Json{{"deepl_api_key", "k"}, {"baidu_app_id", "id"}, {"baidu_app_key", "key"}});
  data.write_config(settings);
  start();
  const std::string target(300, 't');
  EXPECT_EQ(translate({{"text", "Hello"}, {"target_lang", target}}).json()["ok"], false);
  const auto warnings = log.messages("WARNING");
  for (const char* provider : {"deepl", "baidu"}) {
    EXPECT_THAT(warnings, testing::Contains("翻译提供商 " + std::string(provider) + " 失败: ProviderError: " +
                                            provider + " 不支持的目标语言: " + std::string(200, 't') + "..."));
  }
  // Looks for the full 300 characters in every warning, including those of the other providers,
  // since one uncut repetition anywhere would fail the rule.
  for (const auto& warning : warnings) EXPECT_EQ(warning.find(target), std::string::npos) << warning;
}

TEST_F(TranslateEndpoints, AProviderThatNeverAnswersHoldsTheLineForSixSecondsOnly) {
  fake.on(kGoogle, ScriptedAnswer::silent());
  fake.on(kGtx, ScriptedAnswer::json(R"([[["你好","Hello",null]]])"));
  start();
  // The request blocks until the chain moves on, so it runs in its own thread. Waiting until the
  // fake has seen it proves that the line is really held by the silent provider before anything
  // else is checked.
  auto pending = std::async(std::launch::async, [this] { return translate({{"text", "Hello"}}); });
  ASSERT_TRUE(eventually([this] { return fake.requests(kGoogle).size() == 1; }));
  // The service keeps answering while the line waits for the silent provider.
  EXPECT_EQ(server->request("GET", "/health").status, 200u);
  // A wait of zero only asks for the state: the translation is still open, so the health answer
  // above did not have to wait for it.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The 20 seconds are an upper bound that leaves a slow machine room beyond the six in the test's
  // name. The text then comes from the second provider, and the silent one accounts for the only
  // warning.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(pending.get().json()["text"], "你好");
  const auto warnings = log.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("翻译提供商 google_clients5 失败: TransportError: ")) << warnings[0];
}

// With no local server answering and no keys stored, "auto" resolves to "free". The port of the
// local server is the fake's, but its health path has no script here.
TEST_F(TranslateEndpoints, TheProviderPayloadOfAFreshConfiguration) {
  start();
  EXPECT_EQ(server->request("GET", "/config/translation").body,
            R"({"provider":"auto","effective":"free","hy_mt_running":false,"deepl_configured":false,)"
            R"("baidu_configured":false})");
}

// Names are matched with their case, so "Auto" is not "auto". The file is compared as text to show
// that a refusal writes nothing at all.
TEST_F(TranslateEndpoints, AnUnknownProviderChangesNothing) {
  start();
  const std::string before = config_file();
  const auto answer = set_provider("Auto");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body, R"({"detail":"未知翻译引擎: Auto"})");
  EXPECT_EQ(config_file(), before);
  EXPECT_EQ(provider_payload()["provider"], "auto");
}

TEST_F(TranslateEndpoints, AnUnknownProviderIsRepeatedCutTo200Characters) {
  start();
  const std::string before = config_file();
  const auto answer = set_provider(std::string(2 << 20, 'p'));
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body, R"({"detail":"未知翻译引擎: )" + std::string(200, 'p') + R"(..."})");
  EXPECT_EQ(config_file(), before);
  // Cut in characters, not bytes.
  std::string cjk;
  for (int i = 0; i < 201; ++i) cjk += "引";
  // 201 characters of three bytes are 603 bytes; the first 200 characters are the first 600 bytes,
  // so the cut never falls inside a character.
  EXPECT_EQ(set_provider(cjk).json()["detail"], "未知翻译引擎: " + cjk.substr(0, 600) + "...");
}

// "provider" is the stored choice and "effective" what would be used now: local_mt is kept
// although its server is not running, and "free" serves meanwhile.
TEST_F(TranslateEndpoints, ASavedSettingSurvivesARestart) {
  start();
  const Json answer = set_provider("local_mt").json();
  EXPECT_EQ(answer, Json::parse(R"({"provider":"local_mt","effective":"free","hy_mt_running":false,)"
                                R"("deepl_configured":false,"baidu_configured":false})"));
  EXPECT_NE(config_file().find(R"("translation_provider": "local_mt")"), std::string::npos) << config_file();

  // The old server is destroyed before the new one is built; assigning in start() alone would
  // construct the second while the first still ran.
  server.reset();
  start();
  EXPECT_EQ(provider_payload()["provider"], "local_mt");
}

// A healthy answer on the configured port is enough to turn "auto" into local_mt. The line then
// goes to the chat path of that port, and Google is not asked.
TEST_F(TranslateEndpoints, ARunningLocalServerIsEffectiveAndTranslatesOnItsPort) {
  fake.on("/health", ScriptedAnswer::json(R"({"status":"ok"})"));
  fake.on("/v1/chat/completions", ScriptedAnswer::json(R"({"choices":[{"message":{"content":"你好"}}]})"));
  start();
  const Json payload = provider_payload();
  EXPECT_EQ(payload["hy_mt_running"], true);
  EXPECT_EQ(payload["effective"], "local_mt");
  EXPECT_EQ(translate({{"text", "Hello"}}).json()["text"], "你好");
  EXPECT_EQ(fake.requests("/v1/chat/completions").size(), 1u);
  EXPECT_EQ(fake.requests(kGoogle).size(), 0u);
}

// The unlisted value is shown as stored, but the choice is made as for "auto": no local server
// listens on the free port, so the stored key makes deepl effective.
TEST_F(TranslateEndpoints, AnUnlistedStoredValueIsShownAndReadAsAuto) {
  data.write_config({{"translation_provider", "turbo"}, {"deepl_api_key", "k"}, {"hy_mt_port", free_port()}});
  start();
  const Json payload = provider_payload();
  EXPECT_EQ(payload["provider"], "turbo");
  EXPECT_EQ(payload["effective"], "deepl");
  EXPECT_EQ(payload["deepl_configured"], true);
}

// The engines come in a fixed order, hy-mt and then fish, and fish is idle because nothing listens
// on its port. Progress for an unknown id is an empty list, not an error, and a limit of 0 is
// accepted while a limit that is not a number is a 422.
TEST_F(TranslateEndpoints, EngineStatusAndProgress) {
  start();
  const Json status = server->request("GET", "/engines/status").json();
  ASSERT_EQ(status["engines"].size(), 2u);
  EXPECT_EQ(status["engines"][0]["id"], "hy-mt");
  EXPECT_EQ(status["engines"][1]["status"], "idle");
  EXPECT_EQ(status["engines"][1]["install_dir"], platform::path_to_utf8(data.data_dir() / "engines" / "fish"));

  EXPECT_EQ(server->request("GET", "/engines/fish/progress").body, R"({"id":"fish","lines":[]})");
  EXPECT_EQ(server->request("GET", "/engines/nope/progress?limit=0").body, R"({"id":"nope","lines":[]})");
  EXPECT_EQ(server->request("GET", "/engines/fish/progress?limit=abc").status, 422u);
}

}  // namespace
}  // namespace ostrelo
