/*
 * Calls OnlineProviders directly, without the application's server, and checks the exact request
 * each provider sends and how its answer becomes a text or an exception. A real HTTP client talks
 * to one loopback fake, where the path tells the services apart. The calls are asynchronous, so
 * the fixture's helpers run each one to completion before returning. The clock is passed in from
 * the fixture, which keeps the time-dependent part of a signed query the same on each run.
 */
#include "translate/providers.hpp"

#include <gtest/gtest.h>

#include "core/json_parse.hpp"
#include "fake_http_service.hpp"
#include "test_support.hpp"
#include "translate/provider_protocol.hpp"

namespace ostrelo::translate {
namespace {

using namespace testing_support;
using Query = std::vector<std::pair<std::string, std::string>>;

// The five outside services and the local translation server, all on one loopback fake.
class OnlineProvidersTest : public testing::Test {
 protected:
  TempDataDir data;
  FakeHttpService fake;
  // configured() uses data and fake, so both must be declared above this line. It writes the file
  // before it builds Config, and providers below in turn needs the finished config.
  std::unique_ptr<Config> config = configured();
  // A fixed time, whose milliseconds appear as the salt in Baidu's query.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1435660288));
  OnlineProviders providers{*config,
                            std::make_shared<http::HttpClient>(provider_client_options(std::nullopt)),
                            [this] { return now; }};

  std::unique_ptr<Config> configured() {
    data.write_config({{"deepl_api_key", "deepl-key"},
                       {"deepl_api_host", fake.url("")},
                       {"baidu_app_id", 2015063000000001},  // a number written by hand counts as its digits
                       {"baidu_app_key", "12345678"},
                       {"baidu_api_url", fake.url("/api/trans/vip/translate")},
                       {"google_clients5_url", fake.url("/clients5/translate_a/single")},
                       {"google_gtx_url", fake.url("/gtx/translate_a/single")},
                       {"mymemory_url", fake.url("/get")},
                       {"hy_mt_port", fake.port()}});
    return std::make_unique<Config>();
  }

  // Blocks until the provider is done. An exception from the provider comes out of this call,
  // which the EXPECT_THROW checks rely on.
  std::string translate(std::string_view provider, const std::string& text,
                        const std::string& target = "zh-CN", const std::string& source = "auto") {
    return run_to_completion(providers.translate(provider, text, target, source));
  }
  bool local_running() { return run_to_completion(providers.local_mt_running()); }
};

// The plain target "pt" is sent as "PT-BR", and the single text travels as a list of one. The body
// is compared as text, so the order of its members counts too.
TEST_F(OnlineProvidersTest, DeeplPostsJsonWithItsKey) {
  fake.on("/v2/translate", ScriptedAnswer::json(R"({"translations":[{"text":"Olá"}]})"));
  EXPECT_EQ(translate(kDeepl, "Hello", "pt"), "Olá");
  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v2/translate");
  EXPECT_EQ(sent.header("authorization"), "DeepL-Auth-Key deepl-key");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
  EXPECT_EQ(sent.body, R"({"text":["Hello"],"target_lang":"PT-BR"})");
}

// The salt is the fixture's time, 1435660288 ms, so the signature can be compared with a constant.
// An empty source becomes "auto", "zh-CN" becomes "zh", and the app id written as a number arrives
// as its digits. Query is a vector of pairs, so the order of the parameters is checked as well.
TEST_F(OnlineProvidersTest, BaiduSignsItsQuery) {
  fake.on("/api/trans/vip/translate",
          ScriptedAnswer::json(R"({"trans_result":[{"src":"apple","dst":"苹果"}]})"));
  EXPECT_EQ(translate(kBaidu, "apple", "zh-CN", ""), "苹果");
  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.query, (Query{{"q", "apple"},
                               {"from", "auto"},
                               {"to", "zh"},
                               {"appid", "2015063000000001"},
                               {"salt", "1435660288"},
                               {"sign", "f89f9594663708c1605f3d736d01d2d4"}}));
  EXPECT_EQ(sent.header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
}

// The two answers differ by one character, which shows that each provider went to its own address.
// Apart from the source passed in, the queries differ just in "client".
TEST_F(OnlineProvidersTest, GoogleEndpointsDifferInAddressAndClient) {
  fake.on("/clients5/translate_a/single", ScriptedAnswer::json(R"([[["你好","Hello",null]]])"));
  fake.on("/gtx/translate_a/single", ScriptedAnswer::json(R"([[["您好","Hello",null]]])"));
  EXPECT_EQ(translate(kGoogleClients5, "Hello", "zh-CN", "en"), "你好");
  EXPECT_EQ(translate(kGoogleGtx, "Hello"), "您好");
  const auto sent = fake.requests();
  EXPECT_EQ(
      sent.at(0).query,
      (Query{{"client", "dict-chrome-ex"}, {"sl", "en"}, {"tl", "zh-CN"}, {"dt", "t"}, {"q", "Hello"}}));
  EXPECT_EQ(sent.at(1).query,
            (Query{{"client", "gtx"}, {"sl", "auto"}, {"tl", "zh-CN"}, {"dt", "t"}, {"q", "Hello"}}));
}

// Both scripted bodies carry a translation, but a status given as the string "200" is refused
// where the number 200 is accepted. The source "auto" is sent as "en" in the language pair.
TEST_F(OnlineProvidersTest, MyMemoryNumberOnlyStatus) {
  fake.on("/get", [](const RecordedRequest& request) {
    return ScriptedAnswer::json(request.query_value("q") == "text status"
                                    ? R"({"responseData":{"translatedText":"x"},"responseStatus":"200"})"
                                    : R"({"responseData":{"translatedText":"你好"},"responseStatus":200})");
  });
  EXPECT_EQ(translate(kMyMemory, "Hello"), "你好");
  EXPECT_EQ(fake.requests().at(0).query, (Query{{"q", "Hello"}, {"langpair", "en|zh-CN"}}));
  EXPECT_THROW(translate(kMyMemory, "text status"), ProviderError);
}

// Three kinds of failure keep their own types: an HTTP error status, a body that is not JSON, and
// a target that DeepL is not asked for. The last is raised before anything is sent, as the request
// count confirms.
TEST_F(OnlineProvidersTest, StatusAndBodyFailuresOfTheService) {
  fake.on("/get", ScriptedAnswer::json(R"({"responseStatus":429})", 429));
  fake.on("/gtx/translate_a/single", ScriptedAnswer::text("<html>captcha</html>"));
  try {
    translate(kMyMemory, "Hello");
    // Reached only when nothing was thrown. An exception of another type is not caught below and
    // fails the test by itself.
    ADD_FAILURE() << "no failure";
  } catch (const http::StatusError& e) {
    // The message names the address without its query, so the text to be translated does not
    // appear in it.
    EXPECT_EQ(std::string(e.what()), "HTTP status 429 from " + fake.url("/get"));
  }
  EXPECT_THROW(translate(kGoogleGtx, "Hello"), json_parse::ParseError);
  EXPECT_THROW(translate(kDeepl, "Hello", "zh-TW"), ProviderError);
  EXPECT_EQ(fake.requests("/v2/translate").size(), 0u);
}

// The space and line break around the model's answer are trimmed. The source language has no
// effect on the prompt, which holds just the target's name and the text.
TEST_F(OnlineProvidersTest, LocalServerOnTheConfiguredPort) {
  fake.on("/v1/chat/completions",
          ScriptedAnswer::json(R"({"choices":[{"message":{"content":" 你好 \n"}}]})"));
  EXPECT_EQ(translate(kLocalMt, "Hello", "zh-CN", "ignored"), "你好");
  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("user-agent"), "");
  const Json body = json_parse::parse(sent.body);
  EXPECT_EQ(body["messages"][0]["content"], "将以下内容翻译成简体中文，只输出译文：\nHello");
  EXPECT_EQ(body["temperature"], 0.1);
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_FALSE(body.contains("model"));

  // Scripting a path again replaces its earlier answer, so the same call now meets a 503.
  fake.on("/v1/chat/completions", ScriptedAnswer::json(R"({"error":"loading"})", 503));
  EXPECT_THROW(translate(kLocalMt, "Hello"), http::StatusError);
}

// Answers of 404, 503 and 200 follow one another on the same port, and the status alone decides.
// Three requests for three calls show that a result is not remembered between them.
TEST_F(OnlineProvidersTest, LocalHealthIsStatus200OnTheConfiguredPort) {
  EXPECT_FALSE(local_running());  // 404
  fake.on("/health", ScriptedAnswer::json(R"({"status":"loading model"})", 503));
  EXPECT_FALSE(local_running());
  fake.on("/health", ScriptedAnswer::json(R"({"status":"ok"})"));
  EXPECT_TRUE(local_running());
  EXPECT_EQ(fake.requests("/health").size(), 3u);
}

// The health check turns a failed connection into false, while a translation lets it out as
// TransportError, so a caller can tell "not running" from a failed line.
TEST_F(OnlineProvidersTest, NothingListeningMeansNotRunningAndATransportFailure) {
  config->set("hy_mt_port", free_port());
  OnlineProviders elsewhere(*config,
                            std::make_shared<http::HttpClient>(provider_client_options(std::nullopt)));
  EXPECT_FALSE(run_to_completion(elsewhere.local_mt_running()));
  EXPECT_THROW(run_to_completion(elsewhere.translate(kLocalMt, "Hello", "en", "auto")), http::TransportError);
}

}  // namespace
}  // namespace ostrelo::translate
