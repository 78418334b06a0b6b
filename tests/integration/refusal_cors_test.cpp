// The refusals the server gives from a request's header alone, before any handler runs
// (a route that does not admit the caller's origin, a body too large, the connection cap
// or the memory of bodies being received spent), carry the CORS field of every other
// answer: without it a page or an extension page sees a network error instead of the
// status and its detail.
#include <gtest/gtest.h>

#include <atomic>

#include "raw_connection.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

const std::string kPage = "Origin: https://page.example\r\n";
const std::string kForbidden = R"({"detail":"forbidden"})";
const std::string kTooLarge = Json{{"detail", http::kBodyTooLargeDetail}}.dump();
const std::string kBusy = Json{{"detail", http::kBusyDetail}}.dump();

struct RefusalCase {
  const char* name;
  std::string request;
  http::ServerOptions options;
  const char* status_line;
  std::string body;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

http::ServerOptions no_connection_admitted() {
  http::ServerOptions options;
  options.max_connections = 0;
  return options;
}

http::ServerOptions small_body_budget() {
  http::ServerOptions options;
  options.max_pending_body_bytes = 1000;
  return options;
}

std::string post(const std::string& target, const std::string& fields) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

class HeaderTimeRefusal : public testing::TestWithParam<RefusalCase> {
 protected:
  TempDataDir data;
  std::atomic<int> terminations{0};
};

TEST_P(HeaderTimeRefusal, CarriesTheCorsFieldOfEveryAnswer) {
  TestServer server(app::AppOptions{[this] { ++terminations; }}, GetParam().options);
  RawConnection connection(server.port());
  connection.send(GetParam().request);
  const std::string reply = connection.read_to_close();
  const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);

  EXPECT_TRUE(reply.starts_with(GetParam().status_line)) << reply;
  EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Access-Control-Allow-Credentials"), std::string::npos) << head;
  EXPECT_TRUE(reply.ends_with(GetParam().body)) << reply;
  EXPECT_EQ(terminations, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderTimeRefusal,
    testing::Values(
        RefusalCase{"administration_route_from_a_page",
                    post("/engines/hy-mt/setup", kPage + "Content-Length: 0\r\n"), {},
                    "HTTP/1.1 403 ", kForbidden},
        RefusalCase{"shutdown_from_a_firefox_page",
                    post("/api/v1/shutdown", "Origin: moz-extension://x\r\nContent-Length: 0\r\n"), {},
                    "HTTP/1.1 403 ", kForbidden},
        RefusalCase{"body_beyond_the_limit",
                    post("/api/v1/cache/subtitle", kPage + "Content-Length: 16777217\r\n"), {},
                    "HTTP/1.1 413 ", kTooLarge},
        RefusalCase{"connection_cap", post("/health", kPage), no_connection_admitted(), "HTTP/1.1 503 ",
                    kBusy},
        // The request was never read there: the field does not depend on an Origin.
        RefusalCase{"connection_cap_without_origin", post("/health", ""), no_connection_admitted(),
                    "HTTP/1.1 503 ", kBusy},
        RefusalCase{"bodies_being_received_spent",
                    post("/api/v1/cache/subtitle", kPage + "Content-Length: 70000\r\n"), small_body_budget(),
                    "HTTP/1.1 503 ", kBusy}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
