/*
 * Runs a scripted HTTP or HTTPS server on loopback for tests. State::serve numbers a new
 * connection, does the TLS handshake when a certificate was given, and hands the stream to
 * serve_http, which loops over the requests of that connection. There record_of turns a request
 * into a RecordedRequest, respond logs it and picks the answer by path, and the loop writes that
 * answer, late or not at all if so scripted. Responders, records and the connection count are
 * shared with the test's calls under one mutex.
 */
#include "fake_http_service.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "loopback_server.hpp"
#include "test_certificate.hpp"

namespace ostrelo::testing_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
// Awaited operations return their error code as a value, so a client that hangs up or times out
// ends the loop by a plain check, not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

RecordedRequest record_of(const bhttp::request<bhttp::string_body>& request, const std::string& server_name,
                          int connection) {
  RecordedRequest record;
  record.method = std::string(request.method_string());
  record.target = std::string(request.target());
  record.server_name = server_name;
  record.connection = connection;
  // A server takes the absolute form ("GET http://host/path") as well as the origin form.
  auto parsed = boost::urls::parse_origin_form(request.target());
  // A target of neither form, such as "*", leaves path and query empty but is still recorded.
  // "/get?q=a%20b" gives the path "/get" and the pair q, "a b".
  if (!parsed) parsed = boost::urls::parse_absolute_uri(request.target());
  if (parsed) {
    record.path = std::string(parsed->path());
    for (const auto& param : parsed->params()) record.query.emplace_back(param.key, param.value);
  }
  for (const auto& field : request) {
    // When a header name comes more than once, the last value replaces the earlier ones.
    record.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  }
  record.body = request.body();
  return record;
}

}  // namespace

std::string RecordedRequest::query_value(const std::string& name) const {
  // The first match wins, and an absent parameter gives the same empty string as one sent without
  // a value.
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return {};
}

std::string RecordedRequest::header(const std::string& lower_name) const {
  const auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

ScriptedAnswer ScriptedAnswer::json(std::string body, unsigned status) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer ScriptedAnswer::text(std::string body, unsigned status) {
  ScriptedAnswer answer = json(std::move(body), status);
  answer.content_type = "text/plain";
  return answer;
}

ScriptedAnswer ScriptedAnswer::silent() {
  ScriptedAnswer answer;
  answer.kind = Kind::silent;
  return answer;
}

struct FakeHttpService::State {
  mutable std::mutex mutex;
  std::map<std::string, Responder> responders;
  std::vector<RecordedRequest> records;
  int connections = 0;
  std::optional<ssl::context> tls;

  LoopbackServer server;  // last: its connections go before everything above

  explicit State(const FakeHttpOptions& options) {
    // An empty certificate leaves tls unset, and that alone decides between HTTP and HTTPS in
    // serve and in url.
    if (!options.certificate_pem.empty()) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.certificate_pem));
      tls->use_private_key(asio::buffer(options.private_key_pem), ssl::context::pem);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket);
  template <typename Stream>
  asio::awaitable<void> serve_http(Stream& stream, std::string server_name, int connection);

  ScriptedAnswer respond(RecordedRequest record) {
    Responder responder;
    {
      // The record is stored before the responder runs, so the responder finds the current request
      // already counted. The responder is copied out and called after the lock is released:
      // std::mutex is not recursive, so one that calls requests() or on() would otherwise block
      // itself.
      std::lock_guard lock(mutex);
      records.push_back(record);
      if (const auto found = responders.find(record.path); found != responders.end()) responder = found->second;
    }
    if (!responder) return ScriptedAnswer::json(R"({"detail":"Not Found"})", 404);
    return responder(record);
  }
};

asio::awaitable<void> FakeHttpService::State::serve(tcp::socket socket) {
  int connection = 0;
  {
    std::lock_guard lock(mutex);
    // Counted before the TLS handshake, so connections() includes clients that fail it. The
    // increment comes first, hence numbering from 1.
    connection = ++connections;
  }
  if (!tls) {
    beast::tcp_stream plain(std::move(socket));
    std::string no_name;
    co_await serve_http(plain, std::move(no_name), connection);
    co_return;
  }
  ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  std::optional<std::string> server_name = co_await accept_tls(stream);
  if (!server_name) co_return;
  // Arguments of awaited calls are named first: temporaries inside a co_await expression
  // are destroyed twice by g++ 12.
  co_await serve_http(stream, std::move(*server_name), connection);
}

template <typename Stream>
asio::awaitable<void> FakeHttpService::State::serve_http(Stream& stream, std::string server_name, int connection) {
  // The buffer outlives a single request because a read may already take in the start of the next
  // one on a kept-alive connection.
  beast::flat_buffer buffer;
  while (true) {
    // A parser holds one message, so each round needs a new one. The body limit is raised to 64
    // MiB, above Beast's default for requests.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (read_ec) co_return;
    const auto request = parser.release();
    const ScriptedAnswer answer = respond(record_of(request, server_name, connection));
    // The 30 second read deadline must not run on while the answer is held back; a new one is set
    // before the write.
    beast::get_lowest_layer(stream).expires_never();
    if (answer.kind == ScriptedAnswer::Kind::silent || answer.delay.count() > 0) {
      asio::steady_timer wait(stream.get_executor());
      if (answer.kind == ScriptedAnswer::Kind::silent) {
        wait.expires_at(asio::steady_timer::time_point::max());  // until the fake ends
      } else {
        wait.expires_after(answer.delay);
      }
      co_await wait.async_wait(kTuple);
    }
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status), request.version()};
    response.set(bhttp::field::content_type, answer.content_type);
    // set replaces a field of the same name, so a scripted header can override the content type,
    // and a name listed twice keeps its last value.
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.keep_alive(request.keep_alive());
    response.body() = answer.body;
    if (answer.chunked) {
      response.chunked(true);
    } else {
      // Sets Content-Length from the body, so it must come after the body is filled in. A chunked
      // answer goes without it.
      response.prepare_payload();
    }
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [write_ec, written] = co_await bhttp::async_write(stream, response, kTuple);
    if (write_ec || !request.keep_alive()) co_return;
  }
}

FakeHttpService::FakeHttpService(FakeHttpOptions options) : state_(std::make_shared<State>(options)) {
  // A raw pointer, since the server belongs to State and an owning copy inside it would form a
  // cycle.
  state_->server.start([state = state_.get()](tcp::socket socket) { return state->serve(std::move(socket)); });
}

FakeHttpService::~FakeHttpService() = default;

std::uint16_t FakeHttpService::port() const { return state_->server.port(); }

std::string FakeHttpService::url(const std::string& path, const std::string& host) const {
  return std::string(state_->tls ? "https://" : "http://") + host + ":" + std::to_string(port()) + path;
}

void FakeHttpService::on(const std::string& path, Responder responder) {
  std::lock_guard lock(state_->mutex);
  // A second call for the same path replaces the first responder; a request already being answered
  // keeps the copy it took.
  state_->responders[path] = std::move(responder);
}

void FakeHttpService::on(const std::string& path, ScriptedAnswer answer) {
  on(path, [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

std::vector<RecordedRequest> FakeHttpService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<RecordedRequest> FakeHttpService::requests(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  // requests() returns a copy taken under the lock, so the records can be moved out of it without
  // touching the log.
  for (auto& record : requests()) {
    if (record.path == path) matching.push_back(std::move(record));
  }
  return matching;
}

std::size_t FakeHttpService::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

int FakeHttpService::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool FakeHttpService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is checked before the clock, so a limit of 0 still succeeds when the requests are
  // already there. Polling goes in 10 ms steps, so a timeout may be noticed that much late. A
  // request counts once it is recorded, which is before its answer is sent.
  while (request_count() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ostrelo::testing_support
