/*
 * Checks the HTTP layer from the client's side of a real connection. The fixture fills a small
 * router, starts a server on a loopback port and runs its event loop on a second thread, so the
 * test thread can block on sockets while the server works. Where a parsed answer is enough, tests
 * go through `http_request`; where timing, connection closing or exact bytes matter, they open a
 * raw socket and read until the server closes it. Two tables feed parameterized suites, one for
 * bodies that fail validation and one for byte-exact replies. The short limits set in the fixture
 * are what the size and timeout tests depend on.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/async.hpp"
#include "http/server.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using tcp = boost::asio::ip::tcp;

// Members without a default are required: `text` here and `cue_id` inside a cue. The others may be
// left out and are then filled in. The order of the fields matters, since the echoed answer is
// compared as text and lists them as declared here.
std::shared_ptr<const http::Model> echo_model() {
  auto cue = std::make_shared<http::Model>();
  cue->fields = {http::field("cue_id", http::FieldType::string),
                 http::field("start_time", http::FieldType::number).or_null().with_default(nullptr)};
  auto model = std::make_shared<http::Model>();
  model->fields = {http::field("text", http::FieldType::string),
                   http::field("rate", http::FieldType::number).with_default(1.0),
                   http::field("pitch", http::FieldType::integer).with_default(0),
                   http::field("use_cache", http::FieldType::boolean).with_default(true),
                   http::field("cue_id", http::FieldType::string).or_null().with_default(nullptr),
                   http::list_field("cues", cue).with_default(Json::array())};
  return model;
}

// A router of its own, served by the real server, to exercise the HTTP layer.
class HttpServer : public ::testing::Test {
 protected:
  // The order is fixed: routes and options are complete before the server gets them, the port can
  // be read once `listen` has bound it, and the loop starts last, because `run()` returns as soon
  // as a loop has no work.
  HttpServer() {
    auto query = std::make_shared<http::Model>();
    query->fields = {http::field("video_id", http::FieldType::string)};
    // Echoes the validated model and not the raw body, so the answer shows which defaults,
    // conversions and omissions validation made.
    router.post("/echo", [](http::Request& r) -> asio::awaitable<http::Response> {
      co_return http::Response::json(r.body_model.json());
    }, {.body = echo_model()});
    router.get("/query", [](http::Request& r) -> asio::awaitable<http::Response> {
      co_return http::Response::json(r.query_model);
    }, {.query = query});
    router.get("/items/{item_id}/detail", [](http::Request& r) -> asio::awaitable<http::Response> {
      co_return http::Response::json(Json{{"item", r.path_params.at("item_id")}});
    });
    // The unreachable `co_return` is what makes this lambda a coroutine. The exception is thus
    // raised inside the coroutine and reaches whoever awaits it; without that line the lambda
    // would be a plain function that throws when called.
    router.get("/boom", [](http::Request&) -> asio::awaitable<http::Response> {
      throw std::logic_error("handler exploded");
      co_return http::Response{};
    });
    // Three of these in a row take at least 900 ms, longer than the 800 ms header timeout. The
    // slow client test counts on that, so change the two numbers together.
    router.get("/slow", [](http::Request&) -> asio::awaitable<http::Response> {
      co_await sleep_for(std::chrono::milliseconds(300));
      co_return http::Response::json(Json{{"slow", true}});
    });
    http::ServerOptions options;
    // The largest valid body in these tests stays far below 1024 bytes; the oversized ones have or
    // announce 2000 bytes or more.
    options.body_limit = 1024;
    options.header_timeout = std::chrono::milliseconds(800);
    options.idle_timeout = std::chrono::milliseconds(800);
    server = std::make_unique<http::Server>(loop, router, options);
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide.
    server->listen("127.0.0.1", 0);
    port = server->port();
    thread = std::thread([this] { loop.run(); });
  }
  // `stop()` may be called from another thread and makes `run()` return even with connections
  // still open. The join has to follow, both because destroying a joinable thread ends the process
  // and because the members must not go away while the loop uses them.
  ~HttpServer() override {
    loop.stop();
    thread.join();
  }

  HttpAnswer post(const std::string& target, const std::string& body) const {
    return http_request(port, "POST", target, body);
  }

  // Members are destroyed in reverse order, so the server goes before the loop and the router it
  // was built with. Keep it declared after them.
  http::Router router;
  boost::asio::io_context loop;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::uint16_t port = 0;
};

// Covers four effects at once: `extra` is dropped, the integer 2 comes back as 2.0 because `rate`
// is a number field, absent members get their defaults also inside the list, and the order is the
// model's, not the sender's.
TEST_F(HttpServer, ValidBodyGetsDefaultsInDeclaredOrder) {
  const auto answer = post("/echo", R"({"cues":[{"cue_id":"a"}],"extra":1,"text":"hi","rate":2})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"text":"hi","rate":2.0,"pitch":0,"use_cache":true,"cue_id":null,)"
                         R"("cues":[{"cue_id":"a","start_time":null}]})");
}

// `type` and `loc` describe the first entry of `detail`. `loc` is written as compact JSON text, so
// that names and list indexes can be compared in one string.
struct InvalidCase {
  const char* name;
  const char* body;
  const char* type;
  const char* loc;
};

// GoogleTest finds this by argument-dependent lookup and then prints the case name in place of a
// dump of the object's bytes.
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

// `HttpServer` already derives from `Test`, so only the parameter interface is added.
// `TestWithParam` would bring in a second `Test` base.
class HttpServerInvalid : public HttpServer, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(HttpServerInvalid, BodiesThatDoNotFitAre422NeverA500) {
  const auto answer = post("/echo", GetParam().body);
  EXPECT_EQ(answer.status, 422u) << answer.body;
  const Json detail = answer.json()["detail"];
  // Has to be an assertion that stops the test, since the lines below index into the array.
  ASSERT_TRUE(detail.is_array()) << answer.body;
  EXPECT_EQ(detail[0]["type"], GetParam().type) << answer.body;
  EXPECT_EQ(detail[0]["loc"].dump(), GetParam().loc) << answer.body;
  EXPECT_TRUE(detail[0].contains("msg"));
  EXPECT_TRUE(detail[0].contains("input"));
}

// In `malformed_json` the text is nine bytes long and breaks off where a value is due, hence
// position 9. In `bad_list_element` the first cue is complete and the second is `{}`, so the path
// holds the zero-based index 1 as a number. An empty body is reported as a missing body, not as
// broken JSON.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpServerInvalid,
    ::testing::Values(
        InvalidCase{"malformed_json", R"({"text": )", "json_invalid", R"(["body",9])"},
        InvalidCase{"not_an_object", R"([1,2])", "model_attributes_type", R"(["body"])"},
        InvalidCase{"missing_member", R"({"rate":1})", "missing", R"(["body","text"])"},
        InvalidCase{"number_for_text", R"({"text":5})", "string_type", R"(["body","text"])"},
        InvalidCase{"text_for_number", R"({"text":"a","rate":"fast"})", "float_parsing",
                    R"(["body","rate"])"},
        InvalidCase{"fraction_for_integer", R"({"text":"a","pitch":1.5})", "int_from_float",
                    R"(["body","pitch"])"},
        InvalidCase{"list_for_boolean", R"({"text":"a","use_cache":[]})", "bool_type",
                    R"(["body","use_cache"])"},
        InvalidCase{"null_for_text", R"({"text":null})", "string_type", R"(["body","text"])"},
        InvalidCase{"object_for_list", R"({"text":"a","cues":{}})", "list_type",
                    R"(["body","cues"])"},
        InvalidCase{"bad_list_element", R"({"text":"a","cues":[{"cue_id":"x"},{}]})", "missing",
                    R"(["body","cues",1,"cue_id"])"},
        InvalidCase{"empty_body", "", "missing", R"(["body"])"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first value of a repeated parameter wins. In `a%2Fb+c` the escape becomes a slash and the
// plus a space, which gives `a/b c`.
TEST_F(HttpServer, QueryParametersAreDecodedAndRequired) {
  const auto answer = http_request(port, "GET", "/query?video_id=a%2Fb+c&video_id=second");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"video_id":"a/b c"})");
  const auto missing = http_request(port, "GET", "/query");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_EQ(missing.json()["detail"][0]["loc"].dump(), R"(["query","video_id"])");
}

TEST_F(HttpServer, PathParameters) {
  EXPECT_EQ(http_request(port, "GET", "/items/hy-mt/detail").body, R"({"item":"hy-mt"})");
  // An empty segment does not match `{item_id}`, so the handler is not run with an empty id.
  EXPECT_EQ(http_request(port, "GET", "/items//detail").status, 404u);
}

TEST_F(HttpServer, UncaughtFailureIs500AndItsTraceIsLogged) {
  LogCapture log;
  const auto answer = http_request(port, "GET", "/boom");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.json()["detail"], "Internal Server Error");
  // The log is polled because the client may have its answer before the error line is written.
  ASSERT_TRUE(eventually([&] { return !log.messages("ERROR").empty(); }));
  EXPECT_NE(log.messages("ERROR")[0].find("std::logic_error: handler exploded"), std::string::npos);
}

TEST_F(HttpServer, OversizedBodyIsRefusedWith413) {
  // The body comes to 9 + 4096 + 2 = 4107 bytes, about four times the limit.
  const auto answer = post("/echo", R"({"text":")" + std::string(4096, 'a') + R"("})");
  EXPECT_EQ(answer.status, 413u);
  EXPECT_EQ(answer.body, R"({"detail":"Request body too large"})");
}

TEST_F(HttpServer, OversizedBodyIsRefusedBeforeItIsSent) {
  // The header announces 100 MB; the answer comes without a byte of the body.
  boost::asio::io_context io;
  // The blocking socket calls work without anyone running this `io_context`; it is here because a
  // socket needs one.
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000000\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(head));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the server closes the connection. With the error code passed in, the end of the
  // stream is stored in `ec`; the overload without it would throw.
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
}

// Both requests go out in one write, so the second is already waiting when the first is answered.
// Its `Connection: close` is what lets the read below finish without waiting for the idle timeout.
TEST_F(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  const std::string two =
      "GET /items/a/detail HTTP/1.1\r\nHost: x\r\n\r\nGET /items/b/detail HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(two));
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
  EXPECT_NE(reply.find(R"({"item":"a"})"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"({"item":"b"})"), std::string::npos) << reply;
}

TEST_F(HttpServer, HeadAnswersHeadersOnly) {
  const auto answer = http_request(port, "HEAD", "/items/a/detail");
  EXPECT_EQ(answer.status, 200u);
  // The length is that of the body a GET would get: `{"item":"a"}` has 12 bytes.
  EXPECT_EQ(answer.header("content-length"), "12");
  EXPECT_EQ(answer.body, "");
}

struct WireCase {
  const char* name;
  std::string requests;  // sent at once; the last one ends the connection
  std::string answers;   // every byte the server sends back
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class HttpServerWire : public HttpServer, public ::testing::WithParamInterface<WireCase> {};

// The reply is compared whole, so a stray byte, a reordered header or a body after HEAD fails the
// test. The last request of a case must lead to a close, or the read waits for a timeout.
TEST_P(HttpServerWire, AnswersCarryExactlyTheirHeadAndBody) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  boost::asio::write(socket, boost::asio::buffer(GetParam().requests));
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(reply, GetParam().answers);
}

const std::string kItemA = R"({"item":"a"})";

// The lengths are byte counts of the bodies: 12 for the item, 22 for the 404, 35 for the 413 and
// 74 for the echo with its defaults filled in. HTTP/1.0 closes unless keep-alive is asked for, and
// the answer then names it. The refused body announces 2000 bytes and asks for no close, yet the
// server closes: bytes of an unread body could otherwise be taken for the next request.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpServerWire,
    ::testing::Values(
        WireCase{"http11_close",
                 "GET /items/a/detail HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                 "Content-Length: 12\r\n\r\n" + kItemA},
        WireCase{"http10_without_keep_alive", "GET /items/a/detail HTTP/1.0\r\n\r\n",
                 "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n" +
                     kItemA},
        WireCase{"http10_keep_alive_then_close",
                 "GET /items/a/detail HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                 "GET /nowhere HTTP/1.0\r\n\r\n",
                 "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
                 "Content-Length: 12\r\n\r\n" + kItemA +
                     "HTTP/1.0 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 22\r\n"
                     "\r\n{\"detail\":\"Not Found\"}"},
        WireCase{"head_with_origin",
                 "HEAD /items/a/detail HTTP/1.1\r\nHost: x\r\nOrigin: chrome-extension://x\r\n"
                 "Connection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Access-Control-Allow-Origin: *\r\nConnection: close\r\nContent-Length: 12\r\n\r\n"},
        WireCase{"expect_continue",
                 "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n"
                 "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"text\":\"a\"}",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Connection: close\r\nContent-Length: 74\r\n\r\n"
                 R"({"text":"a","rate":1.0,"pitch":0,"use_cache":true,"cue_id":null,"cues":[]})"},
        WireCase{"refused_body_closes_the_connection",
                 "POST /echo HTTP/1.1\r\nHost: x\r\nOrigin: chrome-extension://x\r\n"
                 "Content-Length: 2000\r\n\r\n",
                 "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\n"
                 "Access-Control-Allow-Origin: *\r\nConnection: close\r\nContent-Length: 35\r\n\r\n"
                 R"({"detail":"Request body too large"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpServer, ASlowClientIsDroppedWhileOthersAreServed) {
  boost::asio::io_context io;
  tcp::socket slow(io);
  slow.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  // Stops in the middle of a header name, so the server has a request under way but cannot finish
  // reading its header.
  boost::asio::write(slow, boost::asio::buffer(std::string("GET /items/a/detail HTTP/1.1\r\nHo")));
  // Others are answered while the slow client holds its connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_request(port, "GET", "/slow").status, 200u);
  // The slow client never finishes its header: the server closes the connection.
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(slow, boost::asio::dynamic_buffer(reply), ec);
  // End of file means an orderly close and not a reset. The empty reply below shows that the
  // client is dropped without an error answer.
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_EQ(reply, "");
}

// Connects and sends nothing. Header and idle timeout are both 800 ms here, and the blocking read
// returns once the server gives up.
TEST_F(HttpServer, AnIdleConnectionIsClosed) {
  boost::asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(idle, boost::asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST_F(HttpServer, MalformedRequestLineGets400) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  boost::asio::write(socket, boost::asio::buffer(std::string("NOT A REQUEST\r\n\r\n")));
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
  // The read ended, so the connection was also closed after the 400.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
}

}  // namespace
}  // namespace ostrelo
