// The outgoing HTTP client on WinHTTP against the loopback fakes of the host: plain HTTP
// and HTTPS with the system's certificate store, its limits, redirects, the proxy, the
// blocking forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <vector>

#include "client_requests.hpp"
#include "http/client.hpp"
#include "loopback_fakes.hpp"

namespace ostrelo::win32_testing {
namespace {

using http::ClientAnswer;
using http::ClientOptions;
using http::ClientRequest;
using http::HttpClient;
using testing_support::CollectingSink;
using testing_support::get;
using testing_support::options_with;
using Json = nlohmann::json;

std::string url(std::uint16_t port, const std::string& path, const std::string& host = "127.0.0.1",
                const std::string& scheme = "http") {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

ClientAnswer send(HttpClient& client, ClientRequest request) { return run_on_loop(client.send(std::move(request))); }

// The text of the TransportError that the request must end in.
std::string transport_failure(HttpClient& client, ClientRequest request) {
  try {
    send(client, std::move(request));
  } catch (const http::TransportError& e) {
    return e.what();
  }
  ADD_FAILURE() << "the request did not fail with a TransportError";
  return {};
}

int connections_of(const LoopbackFakes& fakes, const std::string& fake) {
  return plain_json(fakes.http, "GET", "/control/connections?fake=" + fake)["connections"].get<int>();
}

int requests_of(const LoopbackFakes& fakes, const std::string& fake) {
  return plain_json(fakes.http, "GET", "/control/connections?fake=" + fake)["requests"].get<int>();
}

TEST(WinHttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  OSTRELO_REQUIRE_FAKES(fakes);
  HttpClient client(options_with([](ClientOptions& o) { o.user_agent = "Ostrelo-Test/1.0"; }));
  ClientRequest request;
  request.method = "POST";
  request.url = url(fakes->http, "/echo?a=1&q=%E5%AD%97");
  request.headers = {{"Authorization", "Key secret"}, {"Content-Type", "application/json"}};
  request.body = R"({"text":["字幕"]})";

  const ClientAnswer answer = send(client, request);

  ASSERT_EQ(answer.status, 200u);
  const Json seen = Json::parse(answer.body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/echo?a=1&q=%E5%AD%97");
  EXPECT_EQ(seen["body"], request.body);
  EXPECT_EQ(seen["headers"]["authorization"], "Key secret");
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen["headers"]["user-agent"], "Ostrelo-Test/1.0");
  EXPECT_EQ(seen["headers"]["content-length"], std::to_string(request.body.size()));
  EXPECT_FALSE(seen["headers"].contains("expect"));
  EXPECT_FALSE(seen["headers"].contains("cookie"));
}

TEST(WinHttpClient, ManyRequestsAtOnceOnOneLoopAndKeptConnections) {
  OSTRELO_REQUIRE_FAKES(fakes);
  HttpClient client;
  boost::asio::io_context loop;
  std::vector<std::future<ClientAnswer>> answers;
  for (int n = 0; n < 12; ++n) {
    answers.push_back(boost::asio::co_spawn(loop, client.send(get(url(fakes->http, "/echo?n=" + std::to_string(n)))),
                                            boost::asio::use_future));
  }
  loop.run();
  for (int n = 0; n < 12; ++n) {
    EXPECT_EQ(Json::parse(answers[n].get().body)["target"], "/echo?n=" + std::to_string(n));
  }

  // One after the other, the requests reuse a kept connection.
  send(client, get(url(fakes->http, "/echo")));
  const int before = connections_of(*fakes, "http");
  for (int round = 0; round < 3; ++round) EXPECT_EQ(send(client, get(url(fakes->http, "/file"))).body, "the whole file");
  // The control request itself came on a connection of its own.
  EXPECT_EQ(connections_of(*fakes, "http"), before + 1);
}

TEST(WinHttpClient, RedirectsAreAnsweredNotFollowed) {
  OSTRELO_REQUIRE_FAKES(fakes);
  HttpClient client;
  const ClientAnswer answer = send(client, get(url(fakes->http, "/old")));
  EXPECT_EQ(answer.status, 302u);
  EXPECT_EQ(answer.body, "moved");
  EXPECT_THROW(http::require_success(answer, url(fakes->http, "/old")), http::StatusError);
}

struct SizeCase {
  const char* name;
  std::size_t bytes;
  bool chunked;
  bool fits;
};

class WinHttpAnswerSize : public testing::TestWithParam<SizeCase> {};

TEST_P(WinHttpAnswerSize, AnswersBeyondTheBoundFail) {
  OSTRELO_REQUIRE_FAKES(fakes);
  HttpClient client;  // the default bound: 1 MiB
  const std::string address = url(fakes->http, "/big?bytes=" + std::to_string(GetParam().bytes) +
                                                   (GetParam().chunked ? "&chunked=1" : ""));
  if (GetParam().fits) {
    EXPECT_EQ(send(client, get(address)).body.size(), GetParam().bytes);
  } else {
    EXPECT_EQ(transport_failure(client, get(address)),
              "the answer of " + url(fakes->http, "/big") + " is larger than 1048576 bytes");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WinHttpAnswerSize,
                         testing::Values(SizeCase{"exactly_the_bound", 1024 * 1024, false, true},
                                         SizeCase{"declared_length_beyond", 1024 * 1024 + 1, false, false},
                                         SizeCase{"chunked_within", 1024 * 1024, true, true},
                                         SizeCase{"chunked_beyond", 3 * 1024 * 1024, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TimeCase {
  const char* name;
  ClientOptions options;
  const char* reason;
};

class WinHttpTimeLimit : public testing::TestWithParam<TimeCase> {};

// A server that takes the request and never answers: the stretch without progress ends
// it, or, without that limit, the time for the whole request.
TEST_P(WinHttpTimeLimit, ASilentServerEndsInTheLimit) {
  OSTRELO_REQUIRE_FAKES(fakes);
  HttpClient client(GetParam().options);
  const std::string failure = transport_failure(client, get(url(fakes->http, "/silent")));
  EXPECT_EQ(failure, std::string(GetParam().reason) + " (" + url(fakes->http, "/silent") + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Table, WinHttpTimeLimit,
    testing::Values(TimeCase{"without_progress",
                             options_with([](ClientOptions& o) { o.stall_timeout = std::chrono::seconds(1); }),
                             "no byte moved for 1 s"},
                    TimeCase{"whole_request", options_with([](ClientOptions& o) {
                               o.stall_timeout = std::chrono::milliseconds(0);
                               o.total_timeout = std::chrono::milliseconds(1500);
                             }),
                             "no whole answer within 1.5 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WinHttpClient, ARefusedConnectionFailsWithTheAddress) {
  HttpClient client;
  const std::string address = url(free_port(), "/x");
  EXPECT_NE(transport_failure(client, get(address)).find(address), std::string::npos);
}

TEST(WinHttpClient, RefusesWhatItCannotDo) {
  HttpClient client;
  EXPECT_THROW(send(client, get("ftp://127.0.0.1/file")), std::invalid_argument);
  ClientRequest split_header = get("http://127.0.0.1:1/");
  split_header.headers = {{"X-Key", "a\r\nInjected: yes"}};
  EXPECT_THROW(send(client, split_header), std::invalid_argument);
  // WinHTTP speaks to HTTP proxies only, and trusts the system's store alone.
  EXPECT_THROW(HttpClient(options_with([](ClientOptions& o) { o.proxy = platform::parse_proxy_address("socks5://p:1080"); })),
               std::invalid_argument);
  EXPECT_THROW(HttpClient(options_with([](ClientOptions& o) { o.extra_trusted_pem = "-----BEGIN CERTIFICATE-----"; })),
               std::invalid_argument);
  EXPECT_TRUE(http::proxy_supported(*platform::parse_proxy_address("http://p:8080")));
  EXPECT_FALSE(http::proxy_supported(*platform::parse_proxy_address("https://p:8443")));
}

TEST(WinHttpsClient, VerifiesTheServerAgainstTheSystemStore) {
  OSTRELO_REQUIRE_FAKES(fakes);
  HttpClient client;
  EXPECT_EQ(send(client, get(url(fakes->https, "/secure", "localhost", "https"))).body, "secret");
  const Json seen = Json::parse(send(client, get(url(fakes->https, "/echo", "localhost", "https"))).body);
  EXPECT_EQ(seen["server_name"], "localhost");
}

struct RefusedServerCase {
  const char* name;
  std::uint16_t LoopbackFakes::*port;
  const char* fake;
  const char* host;
};

class WinHttpsRefused : public testing::TestWithParam<RefusedServerCase> {};

// A certificate that no trusted authority vouches for, and a trusted one for another
// name than the one asked for: the request never reaches the server.
TEST_P(WinHttpsRefused, ACertificateThatDoesNotHoldIsRefused) {
  OSTRELO_REQUIRE_FAKES(fakes);
  HttpClient client;
  const int requests_before = requests_of(*fakes, GetParam().fake);
  const std::string address = url(fakes->*GetParam().port, "/secure", GetParam().host, "https");
  const std::string failure = transport_failure(client, get(address));
  EXPECT_NE(failure.find(address), std::string::npos) << failure;
  EXPECT_EQ(requests_of(*fakes, GetParam().fake), requests_before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WinHttpsRefused,
    testing::Values(
        RefusedServerCase{"untrusted_authority", &LoopbackFakes::https_untrusted, "https_untrusted", "localhost"},
        RefusedServerCase{"another_name", &LoopbackFakes::https, "https", "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Wine's WinHTTP sends no proxy credentials with a CONNECT, neither set beforehand nor in
// answer to a 407 (after which it does not go on at all); Windows sends them.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WinHttpClientProxy : public testing::Test {
 protected:
  void SetUp() override {
    fakes_ = loopback_fakes();
    if (fakes_ == nullptr) GTEST_SKIP() << "no loopback fakes: run scripts/test-win32.sh";
    targets_before_ = proxy_log()["targets"].size();
  }

  Json proxy_log() const { return plain_json(fakes_->http, "GET", "/control/proxy"); }
  std::string behind_proxy(const std::string& path) const {
    return url(fakes_->https_behind_proxy, path, kHost, "https");
  }
  HttpClient client_with_credentials() const {
    return HttpClient(options_with([this](ClientOptions& o) {
      o.proxy = platform::parse_proxy_address("http://user:p%40ss@127.0.0.1:" + std::to_string(fakes_->proxy));
    }));
  }

  // A made-up name that only the proxy can reach.
  static constexpr const char* kHost = "translate.service.invalid";
  const LoopbackFakes* fakes_ = nullptr;
  std::size_t targets_before_ = 0;
};

TEST_F(WinHttpClientProxy, TunnelsByNameAndReachesThisMachineDirectly) {
  HttpClient client = client_with_credentials();
  EXPECT_EQ(send(client, get(behind_proxy("/t"))).body, "through");
  const Json log = proxy_log();
  ASSERT_EQ(log["targets"].size(), targets_before_ + 1);
  EXPECT_EQ(log["targets"].back(), std::string(kHost) + ":" + std::to_string(fakes_->https_behind_proxy));

  EXPECT_EQ(send(client, get(url(fakes_->http, "/file"))).body, "the whole file");
  EXPECT_EQ(send(client, get(url(fakes_->http, "/file", "localhost"))).body, "the whole file");
  EXPECT_EQ(proxy_log()["targets"].size(), targets_before_ + 1);
}

TEST_F(WinHttpClientProxy, TheProxysCredentialsNeverReachTheServer) {
  HttpClient client = client_with_credentials();
  const Json seen = Json::parse(send(client, get(behind_proxy("/echo"))).body);
  EXPECT_FALSE(seen["headers"].contains("proxy-authorization")) << seen.dump();
  EXPECT_FALSE(seen["headers"].contains("authorization")) << seen.dump();
}

TEST_F(WinHttpClientProxy, SendsTheCredentialsWithTheTunnel) {
  if (running_under_wine()) GTEST_SKIP() << "Wine's WinHTTP sends no proxy credentials with a CONNECT";
  HttpClient client = client_with_credentials();
  EXPECT_EQ(send(client, get(behind_proxy("/t"))).body, "through");
  EXPECT_EQ(proxy_log()["authorizations"].back(), "Basic dXNlcjpwQHNz");

  // A proxy that asks for them first gets them in the second try.
  plain_request(fakes_->http, "POST", "/control/proxy?challenge=1");
  HttpClient fresh = client_with_credentials();
  const auto answer = send(fresh, get(behind_proxy("/t")));
  plain_request(fakes_->http, "POST", "/control/proxy?challenge=0");
  EXPECT_EQ(answer.body, "through");
  EXPECT_EQ(proxy_log()["authorizations"].back(), "Basic dXNlcjpwQHNz");
}

TEST(WinHttpClientBlocking, SendsOnTheCallingThreadWithoutUserAgent) {
  OSTRELO_REQUIRE_FAKES(fakes);
  ClientRequest request = get(url(fakes->http, "/echo"));
  request.method = "POST";
  request.body = "{}";
  const ClientAnswer answer = http::send_blocking(request, ClientOptions{});
  ASSERT_EQ(answer.status, 200u);
  EXPECT_FALSE(Json::parse(answer.body)["headers"].contains("user-agent"));

  const ClientOptions short_total = options_with([](ClientOptions& o) {
    o.stall_timeout = std::chrono::milliseconds(0);
    o.total_timeout = std::chrono::milliseconds(500);
  });
  EXPECT_THROW(http::send_blocking(get(url(fakes->http, "/silent")), short_total), http::TransportError);
}

ClientOptions following(int redirects) {
  return options_with([redirects](ClientOptions& o) { o.max_redirects = redirects; });
}

TEST(WinHttpFetchToSink, FollowsRedirectsUpToTheLimitAndHandsOverTheBody) {
  OSTRELO_REQUIRE_FAKES(fakes);
  CollectingSink sink;
  http::fetch_to_sink(get(url(fakes->http, "/hop1")), following(3), sink);
  EXPECT_EQ(sink.body, "the whole file");
  EXPECT_EQ(sink.begun, 1);
  EXPECT_EQ(sink.announced, std::optional<std::uint64_t>(14));

  CollectingSink short_of_hops;
  EXPECT_ANY_THROW(http::fetch_to_sink(get(url(fakes->http, "/hop1")), following(2), short_of_hops));
  EXPECT_EQ(short_of_hops.body, "");
}

TEST(WinHttpFetchToSink, AnotherStatusIsAStatusErrorAndALargeBodyIsRefused) {
  OSTRELO_REQUIRE_FAKES(fakes);
  CollectingSink sink;
  try {
    http::fetch_to_sink(get(url(fakes->http, "/gone")), following(3), sink);
    ADD_FAILURE() << "no failure";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 404u);
  }
  EXPECT_EQ(sink.begun, 0);
  EXPECT_THROW(http::fetch_to_sink(get(url(fakes->http, "/hop3")), following(0), sink), http::StatusError);
  const ClientOptions small = options_with([](ClientOptions& o) { o.max_answer_bytes = 10; });
  EXPECT_THROW(http::fetch_to_sink(get(url(fakes->http, "/big?bytes=100&chunked=1")), small, sink),
               http::TransportError);
}

}  // namespace
}  // namespace ostrelo::win32_testing
