#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <list>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "core/async.hpp"
#include "core/host_port.hpp"
#include "core/log.hpp"
#include "http/framing.hpp"
#include "http/request_reader.hpp"
#include "platform/platform.hpp"

namespace ostrelo::http {
namespace {

using namespace std::string_view_literals;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Sockets and timers bound to the loop's own executor type: their operations then copy
// no type-erased executor.
using LoopExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, LoopExecutor>;
using Clock = std::chrono::steady_clock;
using LoopTimer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, LoopExecutor>;

const log::Logger& logger() {
  static const log::Logger instance = log::get("http.server");
  return instance;
}

// Letters, digits and the punctuation a path holds as itself.
constexpr std::array<bool, 256> kPlainPathBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0; c < 256; ++c) {
    plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return plain;
}();

// Whether the target is a plain path: "/" and path characters only, with no query and no
// percent-escape, so that it stands for itself without being decoded.
bool is_plain_path(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (const char c : target) {
    if (!kPlainPathBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Fills path and query from the request target; false when the target is malformed.
bool parse_target(std::string_view target, Request& request) {
  if (is_plain_path(target)) {
    request.path = std::string(target);
    return true;
  }
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return false;
  request.path = std::string(parsed->path());
  for (const auto& param : parsed->params(boost::urls::encoding_opts(true))) {
    request.query.emplace_back(std::string(param.key), std::string(param.value));
  }
  return true;
}

// The path the router will see for a target; nothing for a malformed target (answered
// with 400 once the request is read).
std::optional<std::string> routed_path(std::string_view target) {
  if (is_plain_path(target)) return std::string(target);
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  return std::string(parsed->path());
}

bool is_preflight(const WireRequest& request) {
  return request.verb == bhttp::verb::options && request.find(bhttp::field::origin) &&
         request.find(bhttp::field::access_control_request_method);
}

Response preflight_answer(const WireRequest& request) {
  Response response{200, "text/plain; charset=utf-8", "OK", {}};
  response.headers.emplace_back("Access-Control-Allow-Methods",
                                "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  response.headers.emplace_back("Access-Control-Max-Age", "600");
  if (auto asked = request.find(bhttp::field::access_control_request_headers)) {
    response.headers.emplace_back("Access-Control-Allow-Headers", std::string(*asked));
  }
  return response;
}

Response error_answer(unsigned status, std::string_view detail) {
  return Response::json(Json{{"detail", detail}}, status);
}

// The answer that needs no handler: a CORS preflight, or 400 for a malformed target.
// Otherwise nothing, and `request` is ready for the router.
std::optional<Response> answer_without_handler(WireRequest& wire, Request& request) {
  if (is_preflight(wire)) return preflight_answer(wire);
  request.method = wire.method;
  if (!parse_target(wire.target, request)) return error_answer(400, "Bad Request");
  request.body = std::move(wire.body);
  request.headers = &wire;
  return std::nullopt;
}

template <typename Number>
void append_number(std::string& out, Number value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// The pieces of a head are string views, so that none is measured again as it is added.
void append_field(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": "sv).append(value).append("\r\n"sv);
}

// Statuses whose answers carry no body and no Content-Length.
bool is_bodiless(unsigned status) { return status < 200 || status == 204 || status == 304; }

// How an answer goes on the wire, as the request it answers asks.
struct Framing {
  bool http10 = false;
  bool cross_origin = false;  // the request carried an Origin
  bool head_only = false;     // HEAD: the body's length without the body
  bool keep_alive = false;
};

Framing framing_of(const WireRequest& request, bool keep_alive) {
  return Framing{.http10 = request.version == 10,
                 .cross_origin = request.find(bhttp::field::origin).has_value(),
                 .head_only = request.verb == bhttp::verb::head,
                 .keep_alive = keep_alive};
}

// The status line and header fields of an answer, in one piece, so that the whole answer
// leaves in one write of two buffers (this head and the body) without a copy of the body.
// `head` is the connection's own buffer, reused from answer to answer.
void write_head(std::string& head, const Response& response, const Framing& framing) {
  head.assign(framing.http10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
  append_number(head, response.status);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
  head.append(" "sv).append(reason.data(), reason.size()).append("\r\n"sv);
  append_field(head, "Content-Type"sv, response.content_type);
  for (const auto& [name, value] : response.headers) append_field(head, name, value);
  if (framing.cross_origin) append_field(head, "Access-Control-Allow-Origin"sv, "*"sv);
  if (framing.http10 && framing.keep_alive) append_field(head, "Connection"sv, "keep-alive"sv);
  if (!framing.http10 && !framing.keep_alive) append_field(head, "Connection"sv, "close"sv);
  if (!is_bodiless(response.status)) {
    head.append("Content-Length: "sv);
    append_number(head, response.payload().size());
    head.append("\r\n"sv);
  }
  head.append("\r\n"sv);
}

// The bytes of the body that go on the wire: none for HEAD and for bodiless statuses.
std::string_view body_to_send(const Response& response, const Framing& framing) {
  if (framing.head_only || is_bodiless(response.status)) return {};
  return response.payload();
}

// Answers up to this size are sent at once, without going through the loop.
constexpr std::size_t kDirectSendBytes = 64 * 1024;

// A body that can leave from its memory file without a copy (see platform::SealedBytes),
// or null when it goes from memory.
const platform::SealedBytes* body_from_file(const Response& response, const Framing& framing) {
  if (!response.shared_body || !response.shared_body->sendable_from_file()) return nullptr;
  if (body_to_send(response, framing).empty()) return nullptr;
  return response.shared_body.get();
}

// Sent with the head of a body that follows from a file, so that the kernel holds the
// head back and both leave in the same packets.
#if defined(MSG_MORE)
constexpr int kMoreFollows = MSG_MORE;
#else
constexpr int kMoreFollows = 0;
#endif

bool is_would_block(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

using AnswerBytes = std::array<asio::const_buffer, 2>;

// The head and the body of an answer whose body goes from memory.
AnswerBytes answer_bytes(std::string_view head, const Response& response, const Framing& framing) {
  return {asio::buffer(head), asio::buffer(body_to_send(response, framing))};
}

// Sends the answer from byte `sent` of head and body on, the head first and then the
// body from its memory file, as far as the socket takes it now; returns the new count.
// `ec` is would_block when the socket is full.
std::size_t send_some_with_file_body(Socket& socket, std::string_view head,
                                     const platform::SealedBytes& body, std::size_t sent,
                                     beast::error_code& ec) {
  const std::size_t total = head.size() + body.size();
  while (sent < total) {
    if (sent < head.size()) {
      sent += socket.send(asio::buffer(head.substr(sent)), kMoreFollows, ec);
    } else {
      std::error_code file_ec;
      sent += body.send_to(socket.native_handle(), sent - head.size(), file_ec);
      if (file_ec == std::errc::operation_would_block) {
        ec = asio::error::would_block;
      } else if (file_ec) {
        ec = beast::error_code(file_ec.value(), boost::system::generic_category());
      }
    }
    if (ec) break;
  }
  return sent;
}

// Room beyond the header limit in a connection's read buffer. The buffer never grows
// past the two together, which bounds every line the parser has to hold at once: a
// header, a chunk-size line with its extensions, the trailer fields.
constexpr std::size_t kFramingSlack = 1024;

// The bytes a connection has received and not yet read.
std::string_view buffered_text(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Whether what the parser has not taken yet is the last chunk ("0", maybe with extensions):
// then a line that overflows the buffer belongs to the trailer fields.
bool holds_last_chunk(const beast::flat_buffer& buffer) {
  std::string_view pending = buffered_text(buffer);
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the chunk before
  const auto digits = pending.find_first_not_of('0');
  return digits > 0 && digits != std::string_view::npos &&
         (pending[digits] == ';' || pending[digits] == '\r' || pending[digits] == ' ' ||
          pending[digits] == '\t');
}

std::size_t hex_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >>= 4) ++digits;
  return digits;
}

// A refusal that ends the connection: the status and its detail.
struct Refusal {
  unsigned status = 0;
  std::string_view detail;
};

constexpr Refusal kBadRequest{400, "Bad Request"};
constexpr Refusal kForbidden{403, "forbidden"};
constexpr Refusal kTooLarge{413, kBodyTooLargeDetail};
constexpr Refusal kFieldsTooLarge{431, "Request header fields too large"};
constexpr Refusal kNotImplemented{501, "Transfer coding not implemented"};
constexpr Refusal kBusy{503, kBusyDetail};

// Whether a read failure is the client's malformed message (answered with 400), rather
// than a closed connection or a time-out (which end the connection without an answer).
bool is_malformed_message(const beast::error_code& ec) {
  return ec.category() == beast::error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The time limit of a connection's current phase (idle wait, header, body, write). When
// it passes, the socket is closed and the pending operation fails. A later deadline only
// moves a number: the timer, armed for the earlier one, wakes, sees the deadline moved and
// sleeps again. So a busy connection costs a timer operation per idle time-out rather
// than several per request.
class Watchdog {
 public:
  explicit Watchdog(Socket& socket)
      : state_(std::make_shared<State>(socket.get_executor(), &socket)) {}
  ~Watchdog() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void expire_after(Clock::duration limit) { expire_at(Clock::now() + limit); }
  void expire_at(Clock::time_point due) {
    state_->due = due;
    if (state_->due < state_->timer.expiry()) arm(state_);
  }
  // No limit until the next expire_after (while a handler works on the request).
  void disarm() { state_->due = Clock::time_point::max(); }

 private:
  struct State {
    State(const LoopExecutor& executor, Socket* socket)
        : timer(executor, Clock::time_point::max()), socket(socket) {}
    LoopTimer timer;
    Socket* socket;  // null once the connection has ended
    Clock::time_point due = Clock::time_point::max();
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->due);
    state->timer.async_wait([state](const beast::error_code& ec) {
      if (ec || state->socket == nullptr) return;
      if (state->due == Clock::time_point::max()) {
        state->timer.expires_at(Clock::time_point::max());
      } else if (Clock::now() < state->due) {
        arm(state);
      } else {
        beast::error_code ignored;
        state->socket->close(ignored);
        state->timer.expires_at(Clock::time_point::max());
      }
    });
  }

  std::shared_ptr<State> state_;
};

// Feeds the parser the bytes the buffer already holds until `done` says it has what it
// needs: usually the whole header, often the whole body too, arrive with the first read.
// False without an error when more bytes are needed.
template <typename Done>
bool parse_buffered(RequestReader& parser, beast::flat_buffer& buffer,
                    beast::error_code& ec, Done done) {
  while (!done()) {
    if (buffer.size() == 0) return false;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
    }
    if (ec || used == 0) return false;
  }
  return true;
}

// How far a body being received has come: for its floors, and for the choice of the
// slowest body when a new connection needs its place.
struct BodyProgress {
  Clock::time_point started;
  Clock::time_point last_byte;
  std::uint64_t bytes = 0;

  BodyProgress(Clock::time_point now, std::uint64_t bytes_so_far)
      : started(now), last_byte(now), bytes(bytes_so_far) {}

  // Bytes a second since the start; a body younger than a second counts as a second old.
  double rate(Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - started).count();
    return static_cast<double>(bytes) / std::max(seconds, 1.0);
  }
};

// When a body falls below the floors unless another byte comes: `stall` after its last
// byte, or once its bytes so far are fewer than `min_rate` a second since its start (but
// not before `stall` after its start); and at the latest `limit` after its start.
Clock::time_point floor_deadline(const BodyProgress& body, Clock::duration stall, std::uint64_t min_rate,
                                 Clock::duration limit) {
  const double limit_seconds = std::chrono::duration<double>(limit).count();
  const double earned_seconds = static_cast<double>(body.bytes) / static_cast<double>(std::max<std::uint64_t>(min_rate, 1));
  const auto earned = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(earned_seconds, limit_seconds)));
  return std::min({body.last_byte + stall, body.started + std::max(stall, earned), body.started + limit});
}

}  // namespace

// One open connection, as the server's cap and its stop see it.
struct Connection {
  Socket& socket;
  bool idle = true;      // waiting for the first byte of a request
  bool evicted = false;  // closed by the server to admit another, or by the stop
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  std::uint64_t arrival = 0;  // the number of the request being received or answered; 0 between requests
  std::optional<BodyProgress> body{};  // while a body is read from the socket

  void close() {
    evicted = true;
    idle = false;
    beast::error_code ignored;
    socket.cancel(ignored);
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl>, OpenRequests {
  Impl(asio::io_context& loop, const Router& router, ServerOptions options)
      : loop(loop), router(router), options(options), stop_timer(loop) {}

  // Numbers a connection's request once its header is complete (see core/arrival.hpp).
  Arrival arrive(Connection& connection) {
    connection.arrival = next_arrival++;
    return Arrival{connection.arrival, this};
  }
  std::uint64_t oldest_open() const override;

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
  void admit(Socket socket);
  asio::awaitable<void> serve(Socket socket);
  asio::awaitable<void> refuse_connection(Socket socket);
  // `head` receives the answer's head and must last until the answer has left.
  asio::awaitable<beast::error_code> write_answer(Socket& socket, Watchdog& watchdog, const Response& response,
                                                  const Framing& framing, std::string& head);
  // The two halves of write_answer. Most answers fit into the socket's send buffer and
  // leave in send_at_once: no timer, no wait, no coroutine. It writes the head into
  // `head` and sends what the socket takes now; it says true when nothing is left to do
  // (all sent, or `ec` holds the failure), false when the rest, from byte `sent` of
  // head and body on, is for send_rest, which sends it within the write time-out.
  bool send_at_once(Socket& socket, const Response& response, const Framing& framing,
                    std::string& head, std::size_t& sent, beast::error_code& ec);
  asio::awaitable<beast::error_code> send_rest(Socket& socket, Watchdog& watchdog,
                                               const Response& response, const Framing& framing,
                                               const std::string& head, std::size_t sent);
  // Reads the rest of a body into the parser within the body's floors and time-out;
  // `bytes_so_far` of it came with the header. The socket is closed when it falls below.
  asio::awaitable<beast::error_code> read_body(Socket& socket, Watchdog& watchdog, beast::flat_buffer& buffer,
                                               RequestReader& parser, Connection& connection,
                                               std::uint64_t bytes_so_far);
  // Answers a request that cannot be read, then the connection is closed.
  asio::awaitable<void> refuse(Socket& socket, Watchdog& watchdog, Refusal refusal);
  // `loopback_host` is the connection's last Host value found to name this machine:
  // clients send the same one with each request, and it is judged once.
  std::optional<Refusal> header_refusal(const WireRequest& request, std::optional<std::string>& loopback_host) const;
  // Whether the route of the request refuses its Origin (the router judges and logs),
  // known from the header alone: a refused request's body is never read.
  bool origin_refused(const WireRequest& request) const;

  Connection* longest_idle() const;
  Connection* slowest_body() const;
  void begin_stop(std::function<void()> on_stopped);
  void finish_stop();
  void forget(std::list<Connection*>::iterator entry);

  asio::io_context& loop;
  const Router& router;
  ServerOptions options;
  std::list<tcp::acceptor> acceptors;
  std::list<Connection*> connections;
  std::atomic<std::size_t> connection_count{0};  // connections.size(), readable from any thread
  std::atomic<std::uint64_t> pending_body_bytes{0};
  std::atomic<bool> stopping{false};
  std::uint64_t next_arrival = 1;
  asio::steady_timer stop_timer;
  std::function<void()> on_stopped;

  // Keeps a connection in the server's list while its coroutine runs.
  class Registration {
   public:
    Registration(Impl& server, Connection& connection)
        : server_(server),
          entry_(server.connections.insert(server.connections.end(), &connection)) {
      ++server.connection_count;
    }
    ~Registration() { server_.forget(entry_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Impl& server_;
    std::list<Connection*>::iterator entry_;
  };
};

namespace {

// A request that held this much for its body and trees leaves much freed memory behind
// in the allocator's arenas.
constexpr std::uint64_t kReleaseAfterBytes = 32 * 1024 * 1024;

// Bytes of a large body being received, and then of its parsed tree, counted against the
// server's budget until the request has been answered; the memory that a large one freed
// is then handed back to the system.
class BodyReservation final : public json_parse::MemoryBudget {
 public:
  BodyReservation(std::atomic<std::uint64_t>& pending, std::uint64_t budget)
      : pending_(pending), budget_(budget) {}
  ~BodyReservation() override {
    pending_ -= held_;
    if (held_ >= kReleaseAfterBytes) release_free_memory_soon();
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // The event loop takes while the body arrives and a worker thread while it parses it,
  // both for other requests at the same time: the check and the addition are one step.
  // Only one thread at a time works on this request, so its own count needs no more.
  Grant take(std::size_t bytes) override {
    if (held_ + bytes > budget_) return Grant::too_large;
    std::uint64_t pending = pending_.load();
    do {
      if (bytes > budget_ - std::min<std::uint64_t>(budget_, pending)) return Grant::busy;
    } while (!pending_.compare_exchange_weak(pending, pending + bytes));
    held_ += bytes;
    return Grant::granted;
  }

 private:
  std::atomic<std::uint64_t>& pending_;
  std::uint64_t budget_;
  std::uint64_t held_ = 0;
};

}  // namespace

void Server::Impl::forget(std::list<Connection*>::iterator entry) {
  connections.erase(entry);
  --connection_count;
  if (on_stopped && connections.empty()) finish_stop();
}

std::uint64_t Server::Impl::oldest_open() const {
  std::uint64_t oldest = next_arrival;
  for (const Connection* connection : connections) {
    if (connection->arrival != 0) oldest = std::min(oldest, connection->arrival);
  }
  return oldest;
}

Connection* Server::Impl::longest_idle() const {
  Connection* oldest = nullptr;
  for (Connection* connection : connections) {
    if (connection->idle && (oldest == nullptr || connection->idle_since < oldest->idle_since)) {
      oldest = connection;
    }
  }
  return oldest;
}

Connection* Server::Impl::slowest_body() const {
  const Clock::time_point now = Clock::now();
  Connection* slowest = nullptr;
  double slowest_rate = 0;
  for (Connection* connection : connections) {
    if (!connection->body || connection->evicted) continue;
    const double rate = connection->body->rate(now);
    if (slowest == nullptr || rate < slowest_rate) {
      slowest = connection;
      slowest_rate = rate;
    }
  }
  return slowest;
}

asio::awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  while (!stopping) {
    Socket socket(loop.get_executor());
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or a connection reset before accept: breathe, then go on.
      asio::steady_timer pause(loop, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    admit(std::move(socket));
  }
}

void Server::Impl::admit(Socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Synchronous sends return at once when the kernel takes no more (see send_at_once).
  socket.non_blocking(true, ignored);
  if (connections.size() >= options.max_connections) {
    Connection* room = longest_idle();
    if (room == nullptr) room = slowest_body();
    if (room == nullptr) {
      asio::co_spawn(loop, refuse_connection(std::move(socket)), asio::detached);
      return;
    }
    room->close();
  }
  asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
}

asio::awaitable<void> Server::Impl::refuse_connection(Socket socket) {
  auto self = shared_from_this();
  Watchdog watchdog(socket);
  co_await refuse(socket, watchdog, kBusy);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

std::optional<Refusal> Server::Impl::header_refusal(const WireRequest& request,
                                                    std::optional<std::string>& loopback_host) const {
  const auto host = request.find(bhttp::field::host);
  if (options.loopback_hosts_only && host && loopback_host != host) {
    if (!names_loopback_host(*host)) return kForbidden;
    loopback_host = *host;
  }
  switch (judge_transfer_codings(request.find_all(bhttp::field::transfer_encoding))) {
    case TransferCoding::none:
    case TransferCoding::chunked: return std::nullopt;
    case TransferCoding::not_implemented: return kNotImplemented;
    case TransferCoding::malformed: return kBadRequest;
  }
  return std::nullopt;
}

bool Server::Impl::origin_refused(const WireRequest& request) const {
  const auto origin = request.find(bhttp::field::origin);
  if (admitted_everywhere(origin)) return false;
  const std::optional<std::string> path = routed_path(request.target);
  return path && router.refuses_origin(request.method, *path, origin);
}

bool Server::Impl::send_at_once(Socket& socket, const Response& response, const Framing& framing,
                                std::string& head, std::size_t& sent, beast::error_code& ec) {
  write_head(head, response, framing);
  sent = 0;
  ec = {};
  if (const platform::SealedBytes* file = body_from_file(response, framing)) {
    sent = send_some_with_file_body(socket, head, *file, sent, ec);
  } else {
    // Larger answers go out asynchronously, in pieces between which the loop serves
    // other connections.
    const AnswerBytes bytes = answer_bytes(head, response, framing);
    if (beast::buffer_bytes(bytes) > kDirectSendBytes) return false;
    sent = socket.write_some(bytes, ec);
    if (!ec && sent < beast::buffer_bytes(bytes)) ec = asio::error::would_block;
  }
  if (!is_would_block(ec)) return true;
  ec = {};
  return false;
}

asio::awaitable<beast::error_code> Server::Impl::send_rest(Socket& socket, Watchdog& watchdog,
                                                           const Response& response,
                                                           const Framing& framing,
                                                           const std::string& head,
                                                           std::size_t sent) {
  watchdog.expire_after(options.write_timeout);
  beast::error_code ec;
  if (const platform::SealedBytes* file = body_from_file(response, framing)) {
    do {
      std::tie(ec) = co_await socket.async_wait(Socket::wait_write, kTuple);
      if (!ec) sent = send_some_with_file_body(socket, head, *file, sent, ec);
    } while (is_would_block(ec));
  } else {
    beast::buffers_suffix<AnswerBytes> rest(answer_bytes(head, response, framing));
    rest.consume(sent);
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, rest, kTuple);
  }
  watchdog.disarm();
  co_return ec;
}

asio::awaitable<beast::error_code> Server::Impl::write_answer(Socket& socket, Watchdog& watchdog,
                                                              const Response& response,
                                                              const Framing& framing,
                                                              std::string& head) {
  std::size_t sent = 0;
  beast::error_code ec;
  if (send_at_once(socket, response, framing, head, sent, ec)) co_return ec;
  co_return co_await send_rest(socket, watchdog, response, framing, head, sent);
}

asio::awaitable<beast::error_code> Server::Impl::read_body(Socket& socket, Watchdog& watchdog,
                                                           beast::flat_buffer& buffer, RequestReader& parser,
                                                           Connection& connection, std::uint64_t bytes_so_far) {
  BodyProgress& body = connection.body.emplace(Clock::now(), bytes_so_far);
  beast::error_code ec;
  while (!parser.is_done()) {
    watchdog.expire_at(floor_deadline(body, options.body_stall_timeout, options.body_min_bytes_per_second,
                                      options.body_timeout));
    std::size_t taken = 0;
    std::tie(ec, taken) = co_await bhttp::async_read_some(socket, buffer, parser, kTuple);
    if (ec) break;
    body.bytes += taken;
    body.last_byte = Clock::now();
  }
  connection.body.reset();
  co_return ec;
}

asio::awaitable<void> Server::Impl::refuse(Socket& socket, Watchdog& watchdog, Refusal refusal) {
  const Response response = error_answer(refusal.status, refusal.detail);
  std::string head;
  // The CORS field of every other answer, whether or not the request (which may not have
  // been read at all) had an Origin: a page or an extension then reads the refusal,
  // rather than a network error.
  co_await write_answer(socket, watchdog, response, Framing{.cross_origin = true}, head);
}

asio::awaitable<void> Server::Impl::serve(Socket socket) {
  auto self = shared_from_this();
  Watchdog watchdog(socket);
  Connection connection{socket};
  Registration registration(*this, connection);
  beast::flat_buffer buffer(options.header_limit + kFramingSlack);
  std::string answer_head;
  WireRequest wire;
  std::optional<std::string> loopback_host;
  bool answered = false;
  for (;;) {
    if (buffer.size() == 0) {
      connection.idle = true;
      connection.idle_since = std::chrono::steady_clock::now();
      if (answered) {
        // The client sends its next request only once it has this answer. The loop serves
        // the other ready connections first, so that under load the read below finds that
        // request rather than an empty socket and a wasted system call.
        co_await asio::post(asio::use_awaitable);
        if (connection.evicted) break;
      }
      if (stopping) break;
      watchdog.expire_after(options.idle_timeout);
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
      if (ec || connection.evicted) break;
      connection.idle = false;
      buffer.commit(n);
    }
    // The usual request arrives whole and plain, and is read at once; any other goes
    // through Beast's parser.
    const std::optional<WholeRequest> whole =
        read_whole_plain_request(buffered_text(buffer), options.header_limit, options.body_limit, wire);
    std::optional<RequestReader> parser;
    if (whole) {
      buffer.consume(whole->size);
    } else {
      parser.emplace(wire);
      parser->header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser->body_limit(options.body_limit);
      beast::error_code header_ec;
      if (!parse_buffered(*parser, buffer, header_ec, [&] { return parser->is_header_done(); }) &&
          !header_ec) {
        watchdog.expire_after(options.header_timeout);
        std::tie(header_ec, std::ignore) =
            co_await bhttp::async_read_header(socket, buffer, *parser, kTuple);
      }
      if (header_ec) {
        if (header_ec == bhttp::error::body_limit) {
          co_await refuse(socket, watchdog, kTooLarge);
        } else if (header_ec == bhttp::error::header_limit) {
          co_await refuse(socket, watchdog, kFieldsTooLarge);
        } else if (is_malformed_message(header_ec)) {
          co_await refuse(socket, watchdog, kBadRequest);
        }
        break;
      }
    }
    if (auto refusal = header_refusal(wire, loopback_host)) {
      co_await refuse(socket, watchdog, *refusal);
      break;
    }
    if (origin_refused(wire)) {
      co_await refuse(socket, watchdog, kForbidden);
      break;
    }
    const Arrival arrival = arrive(connection);
    BodyReservation reservation(pending_body_bytes, options.max_pending_body_bytes);
    std::optional<std::uint64_t> length;
    if (whole) {
      length = whole->content_length;
    } else if (const auto stated = parser->content_length()) {
      length = *stated;
    }
    if (length && *length >= kLargeBodyBytes && reservation.take(*length) != BodyReservation::Grant::granted) {
      co_await refuse(socket, watchdog, kBusy);
      break;
    }
    if (wire.find(bhttp::field::expect) == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      watchdog.expire_after(options.write_timeout);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
      if (ec) break;
    }
    if (parser && !parser->is_done()) {
      // A chunked body's framing counts against the body limit like its data, and every
      // chunk against the budget of bodies being received.
      std::uint64_t framed_bytes = 0;
      bool budget_spent = false;
      auto count_chunk = [&](std::uint64_t size, std::string_view extensions, beast::error_code& ec) {
        framed_bytes += size + hex_digits(size) + extensions.size() + 4;
        if (framed_bytes > options.body_limit) {
          ec = bhttp::error::body_limit;
        } else if (reservation.take(size) != BodyReservation::Grant::granted) {
          budget_spent = true;
          ec = bhttp::error::body_limit;
        }
      };
      parser->on_chunk_header(count_chunk);
      beast::error_code body_ec;
      const std::size_t buffered = buffer.size();
      if (!parse_buffered(*parser, buffer, body_ec, [&] { return parser->is_done(); }) && !body_ec) {
        body_ec = co_await read_body(socket, watchdog, buffer, *parser, connection, buffered - buffer.size());
      }
      if (body_ec) {
        if (budget_spent) {
          co_await refuse(socket, watchdog, kBusy);
        } else if (body_ec == bhttp::error::body_limit) {
          co_await refuse(socket, watchdog, kTooLarge);
        } else if (body_ec == bhttp::error::buffer_overflow) {
          co_await refuse(socket, watchdog, holds_last_chunk(buffer) ? kFieldsTooLarge : kBadRequest);
        } else if (is_malformed_message(body_ec)) {
          co_await refuse(socket, watchdog, kBadRequest);
        }
        break;
      }
    }
    const bool keep_alive = whole ? whole->keep_alive : parser->keep_alive();
    watchdog.disarm();
    Request handler_request;
    handler_request.body_budget = &reservation;
    handler_request.arrival = arrival;
    std::optional<Response> response = answer_without_handler(wire, handler_request);
    if (!response) response = co_await router.dispatch(handler_request);
    connection.arrival = 0;
    const Framing framing = framing_of(wire, keep_alive && !stopping);
    std::size_t sent = 0;
    beast::error_code write_ec;
    if (!send_at_once(socket, *response, framing, answer_head, sent, write_ec)) {
      write_ec = co_await send_rest(socket, watchdog, *response, framing, answer_head, sent);
    }
    if (write_ec || !framing.keep_alive) break;
    answered = true;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void Server::Impl::begin_stop(std::function<void()> stopped) {
  if (stopping.exchange(true)) {
    if (stopped) stopped();
    return;
  }
  // Something to run, so that the drain and the grace timer know a stop is under way.
  on_stopped = stopped ? std::move(stopped) : [] {};
  for (auto& acceptor : acceptors) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  for (Connection* connection : connections) {
    if (connection->idle) connection->close();
  }
  if (connections.empty()) {
    finish_stop();
    return;
  }
  stop_timer.expires_after(options.stop_grace);
  stop_timer.async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (!ec) self->finish_stop();
  });
}

// Runs once, when the last connection has ended or the grace has passed.
void Server::Impl::finish_stop() {
  auto stopped = std::exchange(on_stopped, nullptr);
  if (!stopped) return;
  stop_timer.cancel();
  stopped();
}

Server::Server(asio::io_context& loop, const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(loop, router, options)) {}

Server::~Server() {
  impl_->stopping = true;
  asio::dispatch(impl_->loop, [impl = impl_] {
    for (auto& acceptor : impl->acceptors) {
      beast::error_code ignored;
      acceptor.close(ignored);
    }
  });
}

void Server::listen(std::string_view host, std::uint16_t port) {
  tcp::resolver resolver(impl_->loop);
  const auto results = resolver.resolve(std::string(host), std::to_string(port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service);
  std::uint16_t chosen_port = port;
  std::exception_ptr first_failure;
  std::vector<std::string> failures;
  for (const auto& result : results) {
    const tcp::endpoint endpoint(result.endpoint().address(), chosen_port);
    tcp::acceptor acceptor(impl_->loop);
    try {
      acceptor.open(endpoint.protocol());
      if (platform::listener_reuses_address(platform::current_os())) {
        acceptor.set_option(tcp::acceptor::reuse_address(true));
      }
      if (endpoint.address().is_v6()) {
        // The IPv6 wildcard takes IPv4 connections too, so that probes on 127.0.0.1
        // find the service on every platform; a specific IPv6 address stays IPv6 only.
        acceptor.set_option(asio::ip::v6_only(!endpoint.address().is_unspecified()));
      }
      acceptor.bind(endpoint);
      acceptor.listen(asio::socket_base::max_listen_connections);
      if (chosen_port == 0) chosen_port = acceptor.local_endpoint().port();
      impl_->acceptors.push_back(std::move(acceptor));
    } catch (const std::exception& e) {
      if (!first_failure) first_failure = std::current_exception();
      failures.push_back(host_port_text(endpoint.address().to_string(), chosen_port) + ": " + e.what());
    }
  }
  if (impl_->acceptors.empty()) {
    if (first_failure) std::rethrow_exception(first_failure);
    throw std::runtime_error("the host resolves to no address: " + std::string(host));
  }
  for (const auto& failure : failures) logger()->warn("HTTP 服务无法监听 {}", failure);
  logger()->info("HTTP 服务已启动: http://{}:{}", host, this->port());
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(impl_->loop, impl_->accept_loop(acceptor), asio::detached);
  }
}

std::uint16_t Server::port() const { return impl_->acceptors.front().local_endpoint().port(); }

void Server::stop(std::function<void()> on_stopped) {
  asio::dispatch(impl_->loop, [impl = impl_, on_stopped = std::move(on_stopped)]() mutable {
    impl->begin_stop(std::move(on_stopped));
  });
}

std::size_t Server::connection_count() const { return impl_->connection_count; }

std::uint64_t Server::pending_body_bytes() const { return impl_->pending_body_bytes; }

void run_until_signal(asio::io_context& loop, Server& server, const std::function<void()>& on_stop) {
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code& ec, int) {
    if (ec) return;
    logger()->info("HTTP 服务停止");
    if (on_stop) on_stop();
    server.stop([&loop] { loop.stop(); });
  });
  loop.run();
  // Jobs still running on the worker pool resume on the loop when they end: let them
  // end while the loop and the application still exist.
  worker_pool().join();
}

}  // namespace ostrelo::http
