// What the server does with requests that try its limits: framing it cannot or will not
// read, nesting and member counts beyond the reader's bounds, refusals that would grow
// with the body, foreign Host names, more connections than the cap, and large bodies that
// must not hold up the event loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/async.hpp"
#include "core/json_text.hpp"
#include "http/server.hpp"
#include "parse_gate.hpp"
#include "raw_connection.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

std::string nested_lists(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A router of its own on the real server, with limits small enough to reach.
class HttpLimits : public ::testing::Test {
 protected:
  void serve(http::ServerOptions options) {
    auto model = std::make_shared<http::Model>();
    model->fields = {http::field("text", http::FieldType::string)};
    router.post("/echo", [](http::Request& r) -> asio::awaitable<http::Response> {
      co_return http::Response::json(r.body_model.json());
    }, {.body = model});
    router.get("/ping", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::json(Json{{"pong", true}});
    });
    router.get("/big", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response{200, "application/octet-stream", std::string(64 << 20, 'x'), {}};
    });
    // The same, shared as a cache shares its entries: on Linux sent from a memory file.
    router.get("/big-shared", [](http::Request&) -> asio::awaitable<http::Response> {
      http::Response response{200, "application/octet-stream", {}, {}};
      response.shared_body = platform::SealedBytes::from(std::string(64 << 20, 'x'));
      co_return response;
    });
    router.get("/shared", [this](http::Request&) -> asio::awaitable<http::Response> {
      http::Response response{200, "application/octet-stream", {}, {}};
      response.shared_body = shared;
      co_return response;
    });
    router.post("/hold-body", [this](http::Request& r) -> asio::awaitable<http::Response> {
      ++holding;
      co_await sleep_for(2s);
      co_return http::Response::json(Json{{"text", r.body_model.string("text")}});
    }, {.body = model});
    router.get("/hold", [this](http::Request&) -> asio::awaitable<http::Response> {
      ++holding;
      co_await sleep_for(3s);
      co_return http::Response::json(Json{{"held", true}});
    });
    server = std::make_unique<http::Server>(loop, router, options);
    server->listen("127.0.0.1", 0);
    port = server->port();
    thread = std::thread([this] { loop.run(); });
  }
  ~HttpLimits() override {
    loop.stop();
    if (thread.joinable()) thread.join();
  }

  // Sends raw bytes on a new connection and returns all that comes back before the close.
  std::string exchange(const std::string& bytes) const {
    RawConnection connection(port);
    connection.send(bytes);
    return connection.read_to_close();
  }
  void expect_served() const { EXPECT_EQ(http_request(port, "GET", "/ping", {}, {}, 10s).status, 200u); }

  http::Router router;
  boost::asio::io_context loop;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<int> holding{0};
  std::shared_ptr<const platform::SealedBytes> shared;
};

struct FramingCase {
  const char* name;
  std::string request;
  const char* status_line;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class HttpFraming : public HttpLimits, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(HttpFraming, IsAnsweredAndTheConnectionClosed) {
  http::ServerOptions options;
  options.body_limit = 64 * 1024;
  serve(options);
  const std::string reply = exchange(GetParam().request);
  EXPECT_TRUE(reply.starts_with(GetParam().status_line)) << reply.substr(0, 200);
  expect_served();
}

const std::string kChunkedHead =
    "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";
const std::string kBody = R"({"text":"hi"})";  // 13 bytes, "d" in hex

// A chunked body under the given codings.
std::string with_codings(const std::string& codings) {
  return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: " +
         codings + "\r\n\r\nd\r\n" + kBody + "\r\n0\r\n\r\n";
}

// Many one-byte chunks: 20 KB of data, but more framing than the 64 KB body limit.
std::string tiny_chunks() {
  std::string body = kChunkedHead;
  for (int i = 0; i < 20'000; ++i) body += "1\r\n \r\n";
  return body + "d\r\n" + kBody + "\r\n0\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpFraming,
    ::testing::Values(
        FramingCase{"chunked_read", kChunkedHead + "d\r\n" + kBody + "\r\n0\r\n\r\n", "HTTP/1.1 200"},
        FramingCase{"chunk_extension_within_bound",
                    kChunkedHead + "d;x=" + std::string(8000, 'a') + "\r\n" + kBody + "\r\n0\r\n\r\n",
                    "HTTP/1.1 200"},
        FramingCase{"chunk_line_beyond_bound", kChunkedHead + "d;x=" + std::string(40'000, 'a'),
                    "HTTP/1.1 400"},
        FramingCase{"chunk_size_line_never_ends", kChunkedHead + std::string(40'000, '0'),
                    "HTTP/1.1 400"},
        FramingCase{"trailer_within_bound",
                    kChunkedHead + "d\r\n" + kBody + "\r\n0\r\nX-T: " + std::string(8000, 'a') + "\r\n\r\n",
                    "HTTP/1.1 200"},
        FramingCase{"trailer_beyond_bound",
                    kChunkedHead + "d\r\n" + kBody + "\r\n0\r\nX-T: " + std::string(40'000, 'a'),
                    "HTTP/1.1 431"},
        FramingCase{"framing_counts_against_the_body_limit", tiny_chunks(), "HTTP/1.1 413"},
        FramingCase{"malformed_chunk_size", kChunkedHead + "zz\r\n" + kBody + "\r\n0\r\n\r\n",
                    "HTTP/1.1 400"},
        FramingCase{"gzip", with_codings("gzip"), "HTTP/1.1 501"},
        FramingCase{"identity", with_codings("identity"), "HTTP/1.1 501"},
        FramingCase{"gzip_then_chunked", with_codings("gzip, chunked"), "HTTP/1.1 501"},
        FramingCase{"chunked_not_last", with_codings("chunked, gzip"), "HTTP/1.1 400"},
        FramingCase{"chunked_twice", with_codings("chunked, chunked"), "HTTP/1.1 400"},
        FramingCase{"coding_beside_a_length",
                    "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                    "Content-Length: 13\r\n\r\n" + kBody,
                    "HTTP/1.1 400"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpLimits, AnUnreadBodyIsNeverTakenForTheNextRequest) {
  serve({});
  // Were the gzip body ignored, the GET inside it would be answered as a second request.
  const std::string smuggled = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string reply = exchange(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 501")) << reply;
  EXPECT_EQ(reply.find("pong"), std::string::npos) << reply;
}

TEST_F(HttpLimits, AClientStoppingInItsHeaderIsDroppedAtTheHeaderTimeout) {
  http::ServerOptions options;
  options.header_timeout = 200ms;
  options.idle_timeout = 120s;
  serve(options);
  RawConnection slow(port, 30s);
  slow.send("GET /ping HTTP/1.1\r\nHo");
  EXPECT_TRUE(slow.closed_by_server());
}

TEST_F(HttpLimits, AConnectionInUseOutlivesItsFirstIdleDeadlineAndIsDroppedOnceIdle) {
  http::ServerOptions options;
  options.idle_timeout = 1s;
  serve(options);
  RawConnection client(port);
  // Requests keep coming for well over one idle time-out; each moves the deadline on.
  constexpr int kRequests = 16;
  for (int i = 0; i < kRequests; ++i) {
    client.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::this_thread::sleep_for(150ms);
  }
  // Then the connection idles and the server closes it, having answered every request.
  const std::string answers = client.read_to_close();
  std::size_t answered = 0;
  for (auto at = answers.find("HTTP/1.1 200"); at != std::string::npos; at = answers.find("HTTP/1.1 200", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(kRequests));
}

TEST_F(HttpLimits, AClientThatReadsNoAnswerIsDroppedAtTheWriteTimeout) {
  http::ServerOptions options;
  options.write_timeout = 300ms;
  serve(options);
  // 64 MB is far more than the socket buffers hold, so the answer waits for a reader:
  // a body in memory, and one shared from a memory file.
  for (const char* target : {"/big", "/big-shared"}) {
    SCOPED_TRACE(target);
    RawConnection client(port);
    client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server->connection_count() == 1; }));
    EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }, 20s));
    expect_served();
  }
}

// A shared body larger than the socket buffers, to a client that begins to read only
// later, then a HEAD of it and another request on the same connection: every answer
// arrives whole and in order.
TEST_F(HttpLimits, ASharedBodyArrivesWholeAndInOrderToALateReader) {
  std::string bytes(16 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  shared = platform::SealedBytes::from(bytes);
  serve(http::ServerOptions{});
  RawConnection client(port);
  client.send("GET /shared HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
              "HEAD /shared HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
              "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
  const std::string expected =
      head + bytes + head +
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: 13\r\n\r\n{\"pong\":true}";
  const std::string reply = client.read_to_close();
  EXPECT_EQ(reply.size(), expected.size());
  EXPECT_TRUE(reply == expected) << "the answers differ from byte "
                                 << std::mismatch(reply.begin(), reply.end(), expected.begin(),
                                                  expected.end()).first - reply.begin();
}

TEST_F(HttpLimits, AtTheCapTheLongestIdleConnectionMakesRoom) {
  http::ServerOptions options;
  options.max_connections = 4;
  serve(options);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    // Each is admitted (and the oldest closed) before the next arrives.
    ASSERT_TRUE(eventually([&] { return server->connection_count() == static_cast<std::size_t>(std::min(i + 1, 4)); }, 10s));
  }
  // The two oldest were closed to admit the newest; a new client is answered.
  EXPECT_TRUE(idle[0]->closed_by_server());
  EXPECT_TRUE(idle[1]->closed_by_server());
  expect_served();
}

TEST_F(HttpLimits, WhenEveryConnectionIsBusyANewOneGets503) {
  http::ServerOptions options;
  options.max_connections = 2;
  serve(options);
  // Two connections whose requests are being answered are busy.
  RawConnection first(port);
  RawConnection second(port);
  first.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  second.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return holding == 2; }, 10s));
  RawConnection third(port);
  EXPECT_TRUE(third.read_to_close().starts_with("HTTP/1.1 503"));
  EXPECT_TRUE(first.read_to_close().starts_with("HTTP/1.1 200"));
}

TEST_F(HttpLimits, LargeBodiesBeyondThePendingBudgetGet503) {
  http::ServerOptions options;
  // A body and then its tree, which for a flat body is about as large again.
  options.max_pending_body_bytes = 400'000;
  serve(options);
  // One unfinished 150 KB body holds part of the budget...
  RawConnection holder(port);
  holder.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
              "Content-Length: 150000\r\n\r\n{\"text\":\"");
  ASSERT_TRUE(eventually([&] { return server->pending_body_bytes() == 150'000; }, 10s));
  // ...so a second one that would pass the rest is refused, while a small body still passes.
  const std::string second = exchange(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300000\r\n\r\n");
  EXPECT_TRUE(second.starts_with("HTTP/1.1 503")) << second.substr(0, 100);
  EXPECT_EQ(http_request(port, "POST", "/echo", kBody, {}, 10s).status, 200u);
  // Once the first body is gone, its budget is free again.
  holder.send(std::string(150'000 - 9 - 2, 'a') + "\"}");
  EXPECT_TRUE(holder.read_to_close().find("HTTP/1.1 200") != std::string::npos);
  const std::string text(100'000, 'b');
  EXPECT_EQ(http_request(port, "POST", "/echo", R"({"text":")" + text + "\"}", {}, 10s).status, 200u);
}

// A request head for /echo announcing a body of `length` bytes.
std::string echo_head(std::size_t length) {
  return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// A body for /echo of exactly `length` bytes.
std::string echo_body(std::size_t length) {
  return R"({"text":")" + std::string(length - 11, 'a') + "\"}";
}

// Sends `body` in pieces of `piece` bytes, one every `interval`, on a thread of its own
// until it is all sent or the sender is destroyed.
class Trickle {
 public:
  Trickle(RawConnection& connection, std::string body, std::size_t piece, std::chrono::milliseconds interval)
      : thread_([&connection, body = std::move(body), piece, interval, this] {
          for (std::size_t at = 0; at < body.size() && !stop_; at += piece) {
            connection.send(std::string_view(body).substr(at, piece));
            std::this_thread::sleep_for(interval);
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Bodies that come too slowly are closed at the floors, with what they held of the
// budget and their connection; one that comes fast enough is read however long it takes.
struct FloorCase {
  const char* name;
  std::size_t piece;  // bytes sent at a time, every 50 ms; 0 sends nothing after the head
  bool answered;
};

void PrintTo(const FloorCase& c, std::ostream* os) { *os << c.name; }

class BodyFloors : public HttpLimits, public ::testing::WithParamInterface<FloorCase> {};

TEST_P(BodyFloors, CloseBodiesThatComeTooSlowly) {
  http::ServerOptions options;
  options.body_stall_timeout = 500ms;
  options.body_min_bytes_per_second = 16 * 1024;
  serve(options);
  constexpr std::size_t kLength = 160'000;  // large enough to hold its place in the budget
  const std::string body = echo_body(kLength);
  RawConnection client(port);
  client.send(echo_head(kLength) + body.substr(0, 10));
  ASSERT_TRUE(eventually([&] { return server->pending_body_bytes() == kLength; }));
  std::optional<Trickle> trickle;
  if (GetParam().piece > 0) trickle.emplace(client, body.substr(10), GetParam().piece, 50ms);

  expect_served();
  const std::string reply = client.read_to_close();
  if (GetParam().answered) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 100);
  } else {
    EXPECT_EQ(reply, "");
  }
  EXPECT_TRUE(eventually([&] { return server->pending_body_bytes() == 0 && server->connection_count() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BodyFloors,
    ::testing::Values(FloorCase{"no_byte_after_the_head", 0, false},
                      // A byte every 50 ms never stalls, but comes at 20 bytes a second.
                      FloorCase{"trickled_below_the_rate", 1, false},
                      // 80 KiB a second: 2 s for the whole body, four times the stall time.
                      FloorCase{"fast_enough", 4096, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With every place taken by bodies being received, a request without a body still gets
// in: the body that has come the slowest is closed to make room, and the others go on.
TEST_F(HttpLimits, AtTheCapTheSlowestBodyMakesRoom) {
  http::ServerOptions options;
  options.max_connections = 4;
  serve(options);
  constexpr std::size_t kLength = 200'000;
  const std::string body = echo_body(kLength);
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(std::make_unique<RawConnection>(port));
    // The second has sent 10 bytes of its body, the others half of it.
    uploads.back()->send(echo_head(kLength) + body.substr(0, i == 1 ? 10 : kLength / 2));
  }
  ASSERT_TRUE(eventually([&] { return server->pending_body_bytes() == 4 * kLength; }));

  expect_served();
  EXPECT_TRUE(uploads[1]->closed_by_server());
  for (int i : {0, 2, 3}) {
    uploads[i]->send(body.substr(kLength / 2));
    EXPECT_TRUE(uploads[i]->read_to_close().starts_with("HTTP/1.1 200")) << i;
  }
  EXPECT_TRUE(eventually([&] { return server->pending_body_bytes() == 0; }));
}

std::string with_zeros(std::size_t count) {
  std::string body = R"({"text":"a","pad":[0)";
  for (std::size_t i = 1; i < count; ++i) body += ",0";
  return body + "]}";
}

// A large body's tree counts against the budget of bodies being received, as it grows:
// a tree that would pass what other requests hold gets 503, one that would pass the
// whole budget 413, and what a request held is free again once it is answered.
TEST_F(HttpLimits, ParsedTreesCountAgainstThePendingBudget) {
  http::ServerOptions options;
  options.max_pending_body_bytes = 16 << 20;
  serve(options);
  // 200 KB of text, and a list of 100,000 values of 16 bytes each that grows by doubling.
  const std::string body = with_zeros(100'000);
  auto held = std::async(std::launch::async, [&] { return http_request(port, "POST", "/hold-body", body, {}, 30s); });
  ASSERT_TRUE(eventually([&] { return holding == 1; }, 10s));
  EXPECT_GT(server->pending_body_bytes(), body.size() + 1'600'000);

  const auto refused = http_request(port, "POST", "/echo", body, {}, 10s);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"detail":"Server busy, try again later"})");
  EXPECT_EQ(http_request(port, "POST", "/echo", kBody, {}, 10s).status, 200u);
  EXPECT_EQ(held.get().status, 200u);
  EXPECT_TRUE(eventually([&] { return server->pending_body_bytes() == 0; }, 10s));

  EXPECT_EQ(http_request(port, "POST", "/echo", body, {}, 10s).status, 200u);
  // Ten times as many values: their list alone passes the whole budget.
  const auto too_large = http_request(port, "POST", "/echo", with_zeros(1'000'000), {}, 10s);
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.body, R"({"detail":"Request body too large"})");
  EXPECT_TRUE(eventually([&] { return server->pending_body_bytes() == 0; }, 10s));
  expect_served();
}

// A flat body is kept as read, without a parse, but its tree is still made once the
// handler asks for it, and it counts as a second copy of the body's text.
TEST_F(HttpLimits, AFlatBodysTreeCountsAgainstThePendingBudgetToo) {
  serve({});
  const std::string body = R"({"text":")" + std::string(1'000'000, 'x') + "\"}";
  auto held = std::async(std::launch::async, [&] { return http_request(port, "POST", "/hold-body", body, {}, 30s); });
  ASSERT_TRUE(eventually([&] { return holding == 1; }, 10s));
  EXPECT_GE(server->pending_body_bytes(), 2 * body.size());
  EXPECT_EQ(held.get().status, 200u);
  EXPECT_TRUE(eventually([&] { return server->pending_body_bytes() == 0; }, 10s));
}

// The parse of a large body waits for the test; meanwhile the loop answers others.
TEST_F(HttpLimits, ALargeBodyIsParsedOffTheEventLoop) {
  serve({});
  const std::string text(200'000, 'x');
  std::future<HttpAnswer> large;  // ends after the gate, which lets its parse go on
  ParseGate gate;
  large = std::async(std::launch::async, [&] {
    return http_request(port, "POST", "/echo", R"({"text":")" + text + "\"}", {}, 30s);
  });
  ASSERT_TRUE(gate.holds_one());
  // The small body takes the direct path: the hook is not called for it.
  EXPECT_EQ(http_request(port, "POST", "/echo", kBody, {}, 10s).status, 200u);
  expect_served();
  gate.open();
  const HttpAnswer answer = large.get();
  EXPECT_EQ(gate.held(), 1);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.json()["text"].get<std::string>().size(), text.size());
}

TEST(HttpListening, TheIPv6WildcardTakesIPv4ConnectionsToo) {
  http::Router router;
  router.get("/ping", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json(Json{{"pong", true}});
  });
  boost::asio::io_context loop;
  http::Server server(loop, router, {});
  try {
    server.listen("::", 0);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "this machine has no IPv6: " << e.what();
  }
  std::thread thread([&] { loop.run(); });
  const auto answer = http_request(server.port(), "GET", "/ping", {}, {}, 10s);
  loop.stop();
  thread.join();
  EXPECT_EQ(answer.status, 200u);
}

// Through the service's own endpoints and its own server options.
class ServiceLimits : public ::testing::Test {
 protected:
  TempDataDir data;
};

struct NestedCase {
  const char* name;
  const char* target;
  std::string body;
  const char* type;  // of the first error
};

void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }

class NestedBodies : public ServiceLimits, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(NestedBodies, AreRefusedSmallAndTheServiceGoesOn) {
  TestServer server;
  const auto answer = server.request("POST", GetParam().target, GetParam().body);
  EXPECT_EQ(answer.status, 422u);
  EXPECT_LT(answer.body.size(), 4096u);
  EXPECT_EQ(answer.json()["detail"][0]["type"], GetParam().type) << answer.body.substr(0, 300);
  EXPECT_EQ(server.request("GET", "/health").status, 200u);
}

std::string cue_with_text(const std::string& text) {
  return R"({"video_id": "v", "cues": [{"cue_id": "1", "text": )" + text + "}]}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, NestedBodies,
    ::testing::Values(
        NestedCase{"list_at_the_bound", "/api/v1/tts", R"({"text": )" + nested_lists(63) + "}",
                   "string_type"},
        NestedCase{"list_beyond_the_bound", "/api/v1/tts", R"({"text": )" + nested_lists(64) + "}",
                   "json_invalid"},
        NestedCase{"list_far_beyond", "/api/v1/tts", R"({"text": )" + nested_lists(100'000) + "}",
                   "json_invalid"},
        NestedCase{"objects_far_beyond", "/api/v1/tts",
                   [] {
                     std::string text;
                     for (int i = 0; i < 50'000; ++i) text += R"({"a":)";
                     return text + "1" + std::string(50'000, '}');
                   }(),
                   "json_invalid"},
        NestedCase{"inside_a_cue_at_the_bound", "/api/v1/cache/subtitle", cue_with_text(nested_lists(61)),
                   "string_type"},
        NestedCase{"inside_a_cue_far_beyond", "/api/v1/cache/subtitle",
                   cue_with_text(nested_lists(100'000)), "json_invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string save_body_with_members(std::size_t count) {
  std::string body = R"({"video_id": "wide")";
  for (std::size_t i = 1; i < count; ++i) body += ",\"k" + std::to_string(i) + "\": 0";
  return body + "}";
}

TEST_F(ServiceLimits, ABodyAtTheLimitIsReadAndOneByteMoreIsRefused) {
  TestServer server;
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const std::string head = R"({"text":")";
  const std::string at_the_limit = head + std::string(kLimit - head.size() - 2, 'x') + "\"}";
  // Read, parsed and refused by the translation's own bound.
  const auto read = server.request("POST", "/api/v1/translate", at_the_limit);
  EXPECT_EQ(read.status, 422u);
  EXPECT_EQ(read.json()["detail"][0]["type"], "string_too_long");
  RawConnection beyond(server.port());
  beyond.send("POST /api/v1/translate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kLimit + 1) +
              "\r\n\r\n");
  EXPECT_TRUE(beyond.read_to_close().starts_with("HTTP/1.1 413"));
}

TEST_F(ServiceLimits, ObjectsAtTheMemberBoundAreReadAndBeyondItRefused) {
  TestServer server;
  EXPECT_EQ(server.request("POST", "/api/v1/cache/subtitle", save_body_with_members(1000)).status, 200u);
  const auto refused = server.request("POST", "/api/v1/cache/subtitle", save_body_with_members(1001));
  EXPECT_EQ(refused.status, 422u);
  EXPECT_EQ(refused.json()["detail"][0]["type"], "json_invalid");
}

TEST_F(ServiceLimits, ARefusalOfAMillionWrongElementsStaysSmall) {
  TestServer server;
  std::string body = R"({"video_id": "x", "cues": [)";
  for (int i = 0; i < 1'000'000; ++i) body += i == 0 ? "0" : ",0";
  body += "]}";
  const auto answer = server.request("POST", "/api/v1/cache/subtitle", body);
  EXPECT_EQ(answer.status, 422u);
  EXPECT_LT(answer.body.size(), 4096u);
  EXPECT_EQ(answer.json()["detail"].size(), 20u);
}

TEST_F(ServiceLimits, EchoedInputsAreCutToAShortPrefix) {
  TestServer server;
  const std::string long_text(100'000, 'z');
  const auto answer = server.request(
      "POST", "/api/v1/tts", R"({"text": [")" + long_text + R"(", ")" + long_text + R"("]})");
  EXPECT_EQ(answer.status, 422u);
  EXPECT_LT(answer.body.size(), 1024u);
  const Json input = answer.json()["detail"][0]["input"];
  ASSERT_TRUE(input.is_array()) << answer.body;
  EXPECT_TRUE(input[0].get<std::string>().starts_with("zzzz"));
}

struct HostCase {
  const char* name;
  const char* configured_host;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned status;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostNames : public ServiceLimits, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostNames, ForeignNamesAreRefusedOnLoopbackOnly) {
  data.write_config(Json{{"host", GetParam().configured_host}});
  TestServer server;
  const auto answer = server.request("GET", "/health", {}, GetParam().headers);
  EXPECT_EQ(answer.status, GetParam().status);
  if (GetParam().status == 403) {
    EXPECT_EQ(answer.body, R"({"detail":"forbidden"})");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostNames,
    ::testing::Values(
        HostCase{"loopback_address", "127.0.0.1", {{"Host", "127.0.0.1:8790"}}, 200},
        HostCase{"localhost_any_port", "127.0.0.1", {{"Host", "localhost:1234"}}, 200},
        HostCase{"ipv6_loopback", "127.0.0.1", {{"Host", "[::1]:8790"}}, 200},
        HostCase{"foreign_name", "127.0.0.1", {{"Host", "evil.example:8790"}}, 403},
        HostCase{"foreign_name_on_localhost", "localhost", {{"Host", "evil.example"}}, 403},
        HostCase{"foreign_name_on_the_network", "0.0.0.0", {{"Host", "evil.example:8790"}}, 200},
        HostCase{"foreign_name_on_a_lan_address", "192.168.1.20", {{"Host", "evil.example"}}, 200}),
    [](const auto& info) { return std::string(info.param.name); });

// Each request is judged by its own Host, also after an accepted one on the same
// connection.
TEST_F(ServiceLimits, AForeignHostAfterALoopbackOneOnTheSameConnectionIsRefused) {
  TestServer server;
  RawConnection connection(server.port());
  connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  "GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  const std::string answers = connection.read_to_close();
  std::vector<std::string> statuses;
  for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(answers.substr(at + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "403"})) << answers;
}

TEST_F(ServiceLimits, ARequestWithoutHostPasses) {
  TestServer server;
  RawConnection connection(server.port());
  connection.send("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(connection.read_to_close().starts_with("HTTP/1.0 200"));
}

}  // namespace
}  // namespace ostrelo
