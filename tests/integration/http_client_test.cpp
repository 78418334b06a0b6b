#include "http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client_requests.hpp"
#include "fake_connect_proxy.hpp"
#include "fake_http_service.hpp"
#include "test_certificate.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using http::ClientAnswer;
using http::ClientOptions;
using http::ClientRequest;
using http::HttpClient;

ClientAnswer send(HttpClient& client, ClientRequest request) {
  return run_to_completion(client.send(std::move(request)));
}

// The failure message of a request that must fail with a TransportError.
std::string transport_failure(HttpClient& client, ClientRequest request) {
  try {
    send(client, std::move(request));
  } catch (const http::TransportError& e) {
    return e.what();
  }
  ADD_FAILURE() << "the request did not fail";
  return {};
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  FakeHttpService fake;
  fake.on("/echo", ScriptedAnswer::json(R"({"ok":true})", 201));
  HttpClient client(options_with([](ClientOptions& o) { o.user_agent = "Ostrelo-Test/1.0"; }));
  ClientRequest request;
  request.method = "POST";
  request.url = fake.url("/echo?a=1");
  request.headers = {{"Authorization", "Key secret"}, {"Content-Type", "application/json"}};
  request.body = R"({"text":["字幕"]})";

  const ClientAnswer answer = send(client, request);

  EXPECT_EQ(answer.status, 201u);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  ASSERT_EQ(fake.requests().size(), 1u);
  const auto seen = fake.requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo?a=1");
  EXPECT_EQ(seen.body, request.body);
  EXPECT_EQ(seen.header("authorization"), "Key secret");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("user-agent"), "Ostrelo-Test/1.0");
  EXPECT_EQ(seen.header("expect"), "");
}

TEST(HttpClient, ManyRequestsAtOnceOnOneLoopAndKeptConnections) {
  FakeHttpService fake;
  fake.on("/slow", [](const RecordedRequest& request) {
    ScriptedAnswer answer = ScriptedAnswer::text(request.query_value("n"));
    answer.delay = std::chrono::milliseconds(300);
    return answer;
  });
  fake.on("/fast", ScriptedAnswer::text("fast"));
  HttpClient client;
  boost::asio::io_context loop;
  std::vector<std::future<ClientAnswer>> answers;
  for (int n = 0; n < 20; ++n) {
    answers.push_back(boost::asio::co_spawn(loop, client.send(get(fake.url("/slow?n=" + std::to_string(n)))),
                                            boost::asio::use_future));
  }
  loop.run();
  for (int n = 0; n < 20; ++n) EXPECT_EQ(answers[n].get().body, std::to_string(n));
  // The twenty waited together: twenty connections were open at once.
  EXPECT_EQ(fake.connections(), 20);

  // One after the other, the requests reuse a kept connection.
  loop.restart();
  const int before = fake.connections();
  for (int round = 0; round < 3; ++round) {
    auto answer = boost::asio::co_spawn(loop, client.send(get(fake.url("/fast"))), boost::asio::use_future);
    loop.run();
    loop.restart();
    EXPECT_EQ(answer.get().body, "fast");
  }
  EXPECT_EQ(fake.connections(), before);
}

TEST(HttpClient, RedirectsAreAnsweredNotFollowed) {
  FakeHttpService fake;
  ScriptedAnswer redirect = ScriptedAnswer::text("moved", 302);
  redirect.headers = {{"Location", "/elsewhere"}};
  fake.on("/old", redirect);
  HttpClient client;

  const ClientAnswer answer = send(client, get(fake.url("/old")));

  EXPECT_EQ(answer.status, 302u);
  EXPECT_FALSE(answer.success());
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_THROW(http::require_success(answer, fake.url("/old?key=secret")), http::StatusError);
  try {
    http::require_success(answer, fake.url("/old?key=secret"));
  } catch (const http::StatusError& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP status 302 from " + fake.url("/old"));
  }
}

struct SizeCase {
  std::string name;
  std::size_t bytes;
  bool chunked;
  bool fits;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class AnswerSize : public testing::TestWithParam<SizeCase> {};

TEST_P(AnswerSize, AnswersBeyondTheBoundFail) {
  FakeHttpService fake;
  ScriptedAnswer big = ScriptedAnswer::text(std::string(GetParam().bytes, 'x'));
  big.chunked = GetParam().chunked;
  fake.on("/big", big);
  HttpClient client(options_with([](ClientOptions& o) { o.max_answer_bytes = 1024 * 1024; }));
  if (GetParam().fits) {
    EXPECT_EQ(send(client, get(fake.url("/big"))).body.size(), GetParam().bytes);
  } else {
    EXPECT_EQ(transport_failure(client, get(fake.url("/big"))),
              "the answer of " + fake.url("/big") + " is larger than 1048576 bytes");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerSize,
                         testing::Values(SizeCase{"exactly_the_bound", 1024 * 1024, false, true},
                                         SizeCase{"declared_length_beyond", 1024 * 1024 + 1, false, false},
                                         SizeCase{"chunked_within", 1024 * 1024, true, true},
                                         SizeCase{"chunked_beyond", 3 * 1024 * 1024, true, false}),
                         [](const auto& info) { return info.param.name; });

TEST(HttpClient, AServerThatNeverAnswersTimesOut) {
  FakeHttpService fake;
  fake.on("/silent", ScriptedAnswer::silent());
  HttpClient client(options_with([](ClientOptions& o) { o.stall_timeout = std::chrono::seconds(1); }));
  const std::string failure = transport_failure(client, get(fake.url("/silent")));
  EXPECT_NE(failure.find(fake.url("/silent")), std::string::npos) << failure;
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(HttpClient, ARefusedConnectionFails) {
  HttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(free_port()) + "/x";
  EXPECT_NE(transport_failure(client, get(url)).find(url), std::string::npos);
}

TEST(HttpClient, OnlyHttpAddressesAreSent) {
  HttpClient client;
  EXPECT_THROW(send(client, get("ftp://127.0.0.1/file")), std::invalid_argument);
  // A header value cannot carry more headers in.
  ClientRequest split_header = get("http://127.0.0.1:1/");
  split_header.headers = {{"X-Key", "a\r\nInjected: yes"}};
  EXPECT_THROW(send(client, split_header), std::invalid_argument);
  EXPECT_THROW(HttpClient(options_with(
                   [](ClientOptions& o) { o.proxy = platform::parse_proxy_address("gopher://p:70"); })),
               std::invalid_argument);
}

class HttpsClient : public testing::Test {
 protected:
  TestCertificate certificate = make_test_certificate("localhost");
  FakeHttpService fake{FakeHttpOptions{certificate.certificate_pem, certificate.private_key_pem}};

  void SetUp() override { fake.on("/secure", ScriptedAnswer::text("secret")); }
};

TEST_F(HttpsClient, VerifiesTheServerAgainstTheTrustedRoots) {
  HttpClient trusting(
      options_with([this](ClientOptions& o) { o.extra_trusted_pem = certificate.certificate_pem; }));
  EXPECT_EQ(send(trusting, get(fake.url("/secure", "localhost"))).body, "secret");
  EXPECT_EQ(fake.requests().at(0).server_name, "localhost");

  // The same server is refused by a client that does not trust its authority.
  HttpClient system_roots_only;
  transport_failure(system_roots_only, get(fake.url("/secure", "localhost")));
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(HttpsClient, ACertificateForAnotherNameIsRefused) {
  HttpClient trusting(
      options_with([this](ClientOptions& o) { o.extra_trusted_pem = certificate.certificate_pem; }));
  transport_failure(trusting, get(fake.url("/secure", "127.0.0.1")));
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpClientProxy, TunnelsThroughTheProxyWithItsCredentials) {
  const auto certificate = make_test_certificate("translate.service.invalid");
  FakeHttpService fake(FakeHttpOptions{certificate.certificate_pem, certificate.private_key_pem});
  fake.on("/t", ScriptedAnswer::text("through"));
  FakeConnectProxy proxy;
  const auto address = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  HttpClient client(options_with([&](ClientOptions& o) {
    o.proxy = platform::parse_proxy_address(address);
    o.extra_trusted_pem = certificate.certificate_pem;
  }));

  // A made-up name that only the proxy can reach.
  EXPECT_EQ(send(client, get(fake.url("/t", "translate.service.invalid"))).body, "through");
  EXPECT_EQ(proxy.targets(),
            std::vector<std::string>{"translate.service.invalid:" + std::to_string(fake.port())});
  EXPECT_EQ(proxy.authorizations(), std::vector<std::string>{"Basic dXNlcjpwQHNz"});

  // This machine itself is reached directly.
  FakeHttpService local;
  local.on("/direct", ScriptedAnswer::text("direct"));
  EXPECT_EQ(send(client, get(local.url("/direct"))).body, "direct");
  EXPECT_EQ(send(client, get(local.url("/direct", "localhost"))).body, "direct");
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST(HttpClientBlocking, SendsOnTheCallingThread) {
  FakeHttpService fake;
  fake.on("/v1/chat/completions", ScriptedAnswer::json(R"({"choices":[]})"));
  fake.on("/silent", ScriptedAnswer::silent());
  ClientRequest request = get(fake.url("/v1/chat/completions"));
  request.method = "POST";
  request.body = "{}";

  const ClientAnswer answer = http::send_blocking(request, ClientOptions{});

  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"choices":[]})");
  EXPECT_EQ(fake.requests().at(0).header("user-agent"), "");
  const ClientOptions short_total = options_with([](ClientOptions& o) {
    o.stall_timeout = std::chrono::milliseconds(0);
    o.total_timeout = std::chrono::milliseconds(500);
  });
  EXPECT_THROW(http::send_blocking(get(fake.url("/silent")), short_total), http::TransportError);
}

class FetchToSink : public testing::Test {
 protected:
  FakeHttpService fake;
  CollectingSink sink;

  void SetUp() override {
    for (int hop = 1; hop <= 3; ++hop) {
      ScriptedAnswer redirect = ScriptedAnswer::text("moved", 302);
      redirect.headers = {{"Location", hop == 3 ? "/file" : "/hop" + std::to_string(hop + 1)}};
      fake.on("/hop" + std::to_string(hop), redirect);
    }
    fake.on("/file", ScriptedAnswer::text("the whole file"));
    fake.on("/empty", ScriptedAnswer::text(""));
    fake.on("/gone", ScriptedAnswer::text("error page", 404));
  }

  static ClientOptions following(int redirects) {
    return options_with([redirects](ClientOptions& o) { o.max_redirects = redirects; });
  }
};

TEST_F(FetchToSink, FollowsRedirectsUpToTheLimitAndHandsOverTheBody) {
  http::fetch_to_sink(get(fake.url("/hop1")), following(3), sink);
  EXPECT_EQ(sink.body, "the whole file");
  EXPECT_EQ(sink.begun, 1);
  EXPECT_EQ(sink.announced, std::optional<std::uint64_t>(14));

  CollectingSink short_of_hops;
  EXPECT_THROW(http::fetch_to_sink(get(fake.url("/hop1")), following(2), short_of_hops), http::TransportError);
  EXPECT_EQ(short_of_hops.body, "");
}

TEST_F(FetchToSink, AnAnswerOfAnotherStatusIsAStatusErrorWithItsBodyUnread) {
  try {
    http::fetch_to_sink(get(fake.url("/gone")), following(3), sink);
    ADD_FAILURE() << "no failure";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 404u);
  }
  EXPECT_EQ(sink.begun, 0);
  EXPECT_EQ(sink.body, "");
  // Without redirects followed, a redirect is such an answer too.
  EXPECT_THROW(http::fetch_to_sink(get(fake.url("/hop3")), following(0), sink), http::StatusError);
}

TEST_F(FetchToSink, AnEmptyBodyIsBegunAndALargeOneRefused) {
  http::fetch_to_sink(get(fake.url("/empty")), following(0), sink);
  EXPECT_EQ(sink.begun, 1);
  EXPECT_EQ(sink.body, "");
  const ClientOptions small = options_with([](ClientOptions& o) { o.max_answer_bytes = 10; });
  CollectingSink too_small;
  EXPECT_THROW(http::fetch_to_sink(get(fake.url("/file")), small, too_small), http::TransportError);
}

}  // namespace
}  // namespace ostrelo
