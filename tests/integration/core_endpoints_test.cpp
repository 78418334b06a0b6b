#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

class CoreEndpoints : public ::testing::Test {
 protected:
  TempDataDir data;
  std::atomic<int> terminations{0};
  TestServer server{app::AppOptions{[this] { ++terminations; }}};
};

TEST_F(CoreEndpoints, RootAnswersByteForByte) {
  const auto answer = server.request("GET", "/");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.body,
            R"({"service":"Kelunda Ostrelo 本地服务","version":"0.1.0","status":"running",)"
            R"("endpoints":{"health":"/health","tts":"/api/v1/tts",)"
            R"("cache_subtitle":"/api/v1/cache/subtitle"}})");
}

TEST_F(CoreEndpoints, HealthAnswersByteForByte) {
  const auto answer = server.request("GET", "/health");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"status":"ok","service":"ostrelo-local","version":"0.1.0",)"
                         R"("tts_engine":"edge-tts","network":true,"cache_dir":")" +
                             data.data_dir().string() + R"(","translation":true})");
}

TEST_F(CoreEndpoints, UnknownPathAndWrongMethod) {
  const auto missing = server.request("GET", "/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
  const auto wrong = server.request("POST", "/health");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(wrong.header("allow"), "GET");
}

TEST_F(CoreEndpoints, CorsPreflightAllowsEveryOriginMethodAndHeader) {
  const auto answer = server.request("OPTIONS", "/api/v1/tts", "",
                                     {{"Origin", "https://www.example.com"},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "content-type,x-custom"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
  EXPECT_NE(answer.header("access-control-allow-methods").find("POST"), std::string::npos);
  EXPECT_EQ(answer.header("access-control-allow-headers"), "content-type,x-custom");
  EXPECT_EQ(answer.header("access-control-allow-credentials"), "");

  const auto simple = server.request("GET", "/health", "", {{"Origin", "chrome-extension://abc"}});
  EXPECT_EQ(simple.header("access-control-allow-origin"), "*");
}

struct ShutdownCase {
  const char* name;
  std::optional<std::string> origin;
  bool accepted;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class ShutdownOrigin : public CoreEndpoints, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownOrigin, OnlyTheExtensionOrNoOriginMayStopTheService) {
  LogCapture log;
  std::vector<std::pair<std::string, std::string>> headers;
  if (GetParam().origin) headers.emplace_back("Origin", *GetParam().origin);
  const auto answer = server.request("POST", "/api/v1/shutdown", "", headers);
  if (GetParam().accepted) {
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"ok":true})");
    EXPECT_TRUE(eventually([&] { return terminations == 1; }));
    EXPECT_TRUE(log.contains("INFO", "收到停止请求，服务退出"));
  } else {
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, R"({"detail":"forbidden"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(terminations, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShutdownOrigin,
    ::testing::Values(ShutdownCase{"no_origin", std::nullopt, true},
                      ShutdownCase{"empty_origin", "", true},
                      ShutdownCase{"extension", "chrome-extension://x", true},
                      ShutdownCase{"opaque_null", "null", false},
                      ShutdownCase{"firefox_extension", "moz-extension://x", false},
                      ShutdownCase{"web_page", "https://www.example.com", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
