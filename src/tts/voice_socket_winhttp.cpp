// The voice WebSocket on WinHTTP's WebSocket (Windows), in WinHTTP's asynchronous mode:
// each step's completion is handed to the event loop (http/async_winhttp.hpp), and the
// time limits are timers on the loop. TLS is checked against the system's certificate
// store, and the user's proxy is a named proxy of the request, which WinHTTP asks for a
// CONNECT tunnel.
#include <exception>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/host_port.hpp"
#include "http/async_winhttp.hpp"
#include "tts/voice_socket.hpp"

namespace ostrelo::tts {
namespace {

namespace winhttp = http::winhttp;
using Completion = asio::any_completion_handler<void(std::exception_ptr)>;
using SteadyClock = std::chrono::steady_clock;

// Size of the room offered to one WinHttpWebSocketReceive, not a limit on messages: a message of
// 150000 bytes needs at least three reads (65536 + 65536 + 18928), which on_received joins.
constexpr std::size_t kReceiveBufferBytes = 64 * 1024;
// The largest message taken, as Beast's WebSocket stream takes by default.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// The loop side of one connection: its handles, the one operation under way (connect,
// send, receive or close; the protocol never overlaps them), the message being
// received, and the time limit of the operation.
class SocketState final : public winhttp::Listener, public std::enable_shared_from_this<SocketState> {
 public:
  SocketState(std::shared_ptr<winhttp::Sessions> sessions, VoiceConnectRequest request,
              const asio::any_io_executor& executor)
      : sessions_(std::move(sessions)),
        request_(std::move(request)),
        executor_(executor),
        timer_(executor) {}

  // Each start_ method takes the completion of its step and reports through finish, even when the
  // step fails at once. The next one may start only after that, because there is one completion_
  // and one timer_.
  void start_connect(Completion completion);
  void start_send(const std::string& message, Completion completion);
  void start_receive(Completion completion);
  void start_close(Completion completion);

  // Leaves an empty message behind, so the payload is moved out once. Meant for the moment after a
  // receive that succeeded.
  VoiceMessage take_message() { return std::exchange(message_, VoiceMessage{}); }

  void on_event(const winhttp::Event& event) override;
  void abandon() override;
  void close_handles();

 private:
  enum class Step { none, connect, send, receive, close };

  void begin(Step step, Completion completion, SteadyClock::duration limit, std::string on_time_out);
  void finish(std::exception_ptr failure = nullptr);
  // Goes through finish, so like it this does nothing once the step has ended.
  void fail(std::string text) { finish(std::make_exception_ptr(TtsRuntimeError(std::move(text)))); }
  void on_connect_event(const winhttp::Event& event);
  void on_handshake_answer();
  void on_received(const winhttp::Event& event);
  void receive_more();
  std::string closed_text();
  std::string where() const { return host_port_text(request_.endpoint.host, request_.endpoint.port); }

  std::shared_ptr<winhttp::Sessions> sessions_;
  VoiceConnectRequest request_;
  asio::any_io_executor executor_;
  std::optional<asio::any_io_executor> work_;  // keeps the loop running while a step is under way
  winhttp::Handle connection_;
  winhttp::Handle upgrade_request_;
  winhttp::Handle socket_;
  // Borrowed from the socket's binding. It is set and cleared together with socket_, which is why
  // the methods that use it test only socket_.
  winhttp::Buffers* socket_buffers_ = nullptr;
  asio::steady_timer timer_;
  // Moves on whenever a step begins, finishes or is abandoned, so that a timer can tell whether
  // the step it was set for is still the current one.
  unsigned generation_ = 0;
  Step step_ = Step::none;
  Completion completion_;
  // The certificate problem WinHTTP reports in a notification of its own, kept until the request's
  // error arrives and the two are described together.
  DWORD secure_flags_ = 0;
  VoiceMessage message_;
};

// Must run before the WinHTTP call of the step: a call that fails at once goes through finish,
// which ignores everything while step_ is none. The object must be owned by a shared_ptr, or
// shared_from_this throws.
void SocketState::begin(Step step, Completion completion, SteadyClock::duration limit, std::string on_time_out) {
  step_ = step;
  completion_.swap(completion);  // swapped in: move assignment of Boost 1.81's handler recurses
  work_ = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
  winhttp::keep_while_under_way(executor_, shared_from_this());
  const unsigned generation = ++generation_;
  timer_.expires_after(limit);
  // The weak pointer keeps a waiting timer from prolonging the life of the state.
  timer_.async_wait([weak = weak_from_this(), generation, text = std::move(on_time_out)](boost::system::error_code ec) {
    auto self = weak.lock();
    // Cancelling does not recall a handler that is already queued with success, hence the
    // generation. If a receive began as 5, its finish made it 6 and the next send 7, so a late
    // time-out carrying 5 changes nothing.
    if (ec || !self || self->step_ == Step::none || generation != self->generation_) return;
    // The handles go: what WinHTTP still reports of them is of no interest any more.
    self->close_handles();
    // A time-out ends the connection, not just the step: later sends and receives find no socket_
    // and fail as closed.
    self->fail(text);
  });
}

// Hands the outcome to the caller through its executor, never from inside this object.
void SocketState::finish(std::exception_ptr failure) {
  // The first outcome wins. An event or a failure that comes after the step has ended stops here,
  // so a completion is not called twice.
  if (step_ == Step::none) return;
  step_ = Step::none;
  ++generation_;
  timer_.cancel();
  Completion completion;
  completion.swap(completion_);
  // Holds the object until the end of this function, whatever reference done_with lets go.
  auto self = shared_from_this();
  winhttp::done_with(executor_, self);
  // The work guard travels with the posted handler, so the loop cannot run out of work before the
  // completion is called. A moved-from optional still holds a value, hence the reset.
  auto work = std::move(work_);
  work_.reset();
  asio::post(executor_, [completion = std::move(completion), failure, work = std::move(work)]() mutable {
    std::move(completion)(failure);
  });
}

// Ends the step without an outcome: the completion is destroyed uncalled. It is swapped out first
// and dies last, because destroying it can run the destructors of whatever it holds, and these
// should meet a state that is already idle. The timer may still fire, but its generation no longer
// fits.
void SocketState::abandon() {
  step_ = Step::none;
  ++generation_;
  close_handles();
  Completion dropped;
  dropped.swap(completion_);
  work_.reset();
}

// Goes from the socket back to the connection it came from, and may be called repeatedly. It
// reports no outcome: with a step under way, the caller must also call finish or fail.
void SocketState::close_handles() {
  socket_buffers_ = nullptr;
  socket_.reset();
  upgrade_request_.reset();
  connection_.reset();
}

// Only sends the request; the rest follows from events: SENDREQUEST_COMPLETE asks for the
// response, HEADERS_AVAILABLE leads to on_handshake_answer, and that finishes the step. The one
// time limit covers the whole chain. What the helpers throw on the way is caught here and reaches
// the caller through the completion.
void SocketState::start_connect(Completion completion) {
  begin(Step::connect, std::move(completion), request_.connect_timeout,
        fmt::format("the WebSocket handshake with {} timed out after {}", request_.endpoint.host,
                    seconds_text(request_.connect_timeout)));
  try {
    winhttp::Target target{request_.endpoint.host, request_.endpoint.port, request_.endpoint.tls, request_.target};
    // The binding gets only a weak pointer, so it does not own the state its events are meant for.
    winhttp::Binding* binding = winhttp::make_binding(executor_, weak_from_this());
    auto opened = winhttp::open_request(sessions_->session_for(target), target, "GET", binding);
    connection_ = std::move(opened.connection);
    upgrade_request_ = std::move(opened.request);
    // Has to be set before the request is sent, as it is what makes WinHTTP add the upgrade
    // headers.
    if (!WinHttpSetOption(upgrade_request_.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
      throw std::runtime_error("WinHTTP cannot ask for a WebSocket: " + winhttp::describe(GetLastError()));
    }
    sessions_->authorize(upgrade_request_.get(), target);
    winhttp::add_headers(upgrade_request_.get(), request_.headers);
    // With no redirect followed, an answer such as 302 arrives as it is and is refused for not
    // being 101.
    winhttp::set_redirects(upgrade_request_.get(), 0);
    winhttp::set_limits(upgrade_request_.get(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(request_.connect_timeout),
                        std::chrono::duration_cast<std::chrono::milliseconds>(request_.receive_timeout));
    if (!WinHttpSendRequest(upgrade_request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0)) {
      throw std::runtime_error(winhttp::describe(GetLastError()));
    }
  } catch (const std::exception& e) {
    close_handles();
    fail(fmt::format("connecting to {} failed: {}", where(), e.what()));
  }
}

void SocketState::on_event(const winhttp::Event& event) {
  // Not an end in itself: the step stays under way until the REQUEST_ERROR that follows, whose
  // text uses these flags.
  if (event.status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
    secure_flags_ = event.secure_flags;
    return;
  }
  switch (step_) {
    case Step::connect:
      on_connect_event(event);
      return;
    case Step::send:
      if (event.status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE) {
        finish();
      } else if (event.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
        fail(send_failed_text(winhttp::describe(event.error)));
      }
      return;
    case Step::receive:
      if (event.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) {
        on_received(event);
      } else if (event.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
        fail(broke_off_text(winhttp::describe(event.error)));
      }
      return;
    case Step::close:
      // An error while closing counts as closed, since the connection is gone either way.
      if (event.status == WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE ||
          event.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
        close_handles();
        finish();
      }
      return;
    case Step::none:
      return;
  }
}

void SocketState::on_connect_event(const winhttp::Event& event) {
  switch (event.status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      if (!WinHttpReceiveResponse(upgrade_request_.get(), nullptr)) {
        close_handles();
        fail(fmt::format("the WebSocket handshake with {} failed: {}", request_.endpoint.host,
                         winhttp::describe(GetLastError())));
      }
      return;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      on_handshake_answer();
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      close_handles();
      fail(fmt::format("connecting to {} failed: {}", where(), winhttp::describe(event.error, secure_flags_)));
      return;
    default:
      return;
  }
}

void SocketState::on_handshake_answer() {
  const unsigned status = winhttp::status_code(upgrade_request_.get());
  // 101 (Switching Protocols) is the one status that opens a WebSocket. For another one, the date
  // and the reason are read before close_handles, because they come from the request handle. The
  // Date header is optional, and the exception then carries no time.
  if (status != 101) {
    std::optional<edge::Clock::time_point> date;
    if (const auto text = winhttp::header(upgrade_request_.get(), WINHTTP_QUERY_DATE)) {
      date = edge::parse_http_date(*text);
    }
    const std::string reason = winhttp::header(upgrade_request_.get(), WINHTTP_QUERY_STATUS_TEXT).value_or("");
    close_handles();
    finish(std::make_exception_ptr(HandshakeRefused(status, reason, date)));
    return;
  }
  // The socket is a handle of its own and gets its own binding, passed to WinHTTP as the context
  // of its events.
  winhttp::Binding* binding = winhttp::make_binding(executor_, weak_from_this(), true);
  socket_ = winhttp::Handle(WinHttpWebSocketCompleteUpgrade(upgrade_request_.get(), reinterpret_cast<DWORD_PTR>(binding)));
  if (!socket_) {
    // The error is read first, as the calls below may overwrite it. No socket took over the
    // binding, so it is released by hand.
    const DWORD error = GetLastError();
    winhttp::release(binding);
    close_handles();
    fail(fmt::format("the WebSocket handshake with {} failed: {}", request_.endpoint.host, winhttp::describe(error)));
    return;
  }
  socket_buffers_ = &winhttp::buffers_of(binding);
  upgrade_request_.reset();  // the socket lives on without the request it came from
  finish();
}

void SocketState::start_send(const std::string& message, Completion completion) {
  begin(Step::send, std::move(completion), request_.receive_timeout,
        "sending the request to the voice service timed out after " + seconds_text(request_.receive_timeout));
  // Tested after begin, so that a closed connection is reported through the posted completion like
  // other failures.
  if (!socket_) {
    fail(send_failed_text("the connection is closed"));
    return;
  }
  // WinHTTP reads the buffer until WRITE_COMPLETE, so the message is copied to memory that stays
  // in place, independent of the caller's string.
  auto& out = socket_buffers_->out;
  out = message;
  const DWORD error = WinHttpWebSocketSend(socket_.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, out.data(),
                                           static_cast<DWORD>(out.size()));
  // An immediate error brings no completion event, so the step has to end here.
  if (error != NO_ERROR) fail(send_failed_text(winhttp::describe(error)));
}

void SocketState::start_receive(Completion completion) {
  begin(Step::receive, std::move(completion), request_.receive_timeout,
        silence_text(request_.receive_timeout));
  // Drops what a receive that failed midway may have left.
  message_ = VoiceMessage{};
  if (!socket_) {
    fail(broke_off_text("the connection is closed"));
    return;
  }
  receive_more();
}

// Called once for each piece of a message. It does not restart the timer, so the limit set in
// start_receive covers the message as a whole. The count and the type are passed as null because
// in asynchronous mode they come with the event.
void SocketState::receive_more() {
  auto& in = socket_buffers_->in;
  in.resize(kReceiveBufferBytes);
  const DWORD error = WinHttpWebSocketReceive(socket_.get(), in.data(), static_cast<DWORD>(in.size()), nullptr, nullptr);
  if (error != NO_ERROR) fail(broke_off_text(winhttp::describe(error)));
}

void SocketState::on_received(const winhttp::Event& event) {
  switch (event.buffer_type) {
    case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE:
      // The handles stay open here: closed_text still needs the socket to ask for the status and
      // the reason.
      fail(closed_text());
      return;
    case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
    case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
      message_.binary = true;
      break;
    default:
      message_.binary = false;
      break;
  }
  // Written as a subtraction, which cannot wrap because the payload never exceeds the limit. With
  // 16777000 bytes held, a piece of 216 still fits (16777216 in total) and one of 217 is refused.
  if (event.length > kMaxMessageBytes - message_.payload.size()) {
    close_handles();
    fail(fmt::format("the voice service sent a message larger than {} bytes", kMaxMessageBytes));
    return;
  }
  // Only the first event.length bytes belong to this read; the buffer is always
  // kReceiveBufferBytes long.
  message_.payload.append(socket_buffers_->in.data(), event.length);
  // A fragment type means that more of the message follows, so the step goes on. The last piece
  // carries a message type and falls through to finish.
  if (event.buffer_type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE ||
      event.buffer_type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE) {
    receive_more();
    return;
  }
  finish();
}

std::string SocketState::closed_text() {
  USHORT code = 0;
  char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
  DWORD length = 0;
  if (WinHttpWebSocketQueryCloseStatus(socket_.get(), &code, reason, sizeof reason, &length) != NO_ERROR) length = 0;
  // The view is bounded by the length and needs no terminating zero; after a failed query it is
  // empty.
  return closed_by_service_text(code, std::string_view(reason, length));
}

void SocketState::start_close(Completion completion) {
  begin(Step::close, std::move(completion), request_.connect_timeout, "closing timed out");
  // A socket that is already gone, or a close refused at once, counts as success: no event would
  // come to end the step.
  if (!socket_ ||
      WinHttpWebSocketClose(socket_.get(), WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0) != NO_ERROR) {
    close_handles();
    finish();
  }
}

// Runs one step and waits for its completion. Lambdas are named before they are awaited:
// g++ 12 destroys a temporary with captures inside a co_await expression twice.
template <typename Start>
asio::awaitable<void> run_step(Start start) {
  // Capturing start by reference is sound because it is a parameter of the coroutine and lives in
  // its frame until the step is over.
  auto initiation = [&start](Completion completion) { start(std::move(completion)); };
  // With this signature, use_awaitable rethrows a non-null exception_ptr here, so a failed step
  // surfaces as an exception in the awaiting coroutine.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiation,
                                                                                           asio::use_awaitable);
}

class WinHttpSocket final : public VoiceSocket {
 public:
  explicit WinHttpSocket(std::shared_ptr<SocketState> state) : state_(std::move(state)) {}
  // Closes without a closing handshake; for an orderly end, close must be awaited before. The
  // state itself may live on while others share it.
  ~WinHttpSocket() override { state_->close_handles(); }

  // The string is taken by reference and copied only when start_send runs, so it must outlive the
  // await.
  asio::awaitable<void> send_text(const std::string& message) override {
    auto start = [this, &message](Completion completion) { state_->start_send(message, std::move(completion)); };
    co_await run_step(std::move(start));
  }

  asio::awaitable<VoiceMessage> receive() override {
    auto start = [this](Completion completion) { state_->start_receive(std::move(completion)); };
    co_await run_step(std::move(start));
    // Reached only after a successful receive, as a failed one throws above.
    co_return state_->take_message();
  }

  asio::awaitable<void> close() override {
    auto start = [this](Completion completion) { state_->start_close(std::move(completion)); };
    try {
      co_await run_step(std::move(start));
    } catch (const std::exception&) {
      // The closing handshake's failures are of no interest.
    }
  }

 private:
  std::shared_ptr<SocketState> state_;
};

class WinHttpTransport final : public VoiceTransport {
 public:
  explicit WinHttpTransport(VoiceTransportOptions options) {
    // Refused rather than ignored: otherwise the caller would believe in a certificate that is
    // never consulted.
    if (!options.extra_trusted_pem.empty()) {
      throw std::invalid_argument("the Windows voice connection trusts the system's certificate store alone");
    }
    // The User-Agent goes with the handshake's headers.
    sessions_ = std::make_shared<winhttp::Sessions>(std::string(), std::move(options.proxy));
  }

  asio::awaitable<std::unique_ptr<VoiceSocket>> connect(const VoiceConnectRequest& request) override {
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<SocketState>(sessions_, request, executor);
    // Made before the step, so that a failed connect destroys it on the way out and closes the
    // handles. The state has its own copy of the request.
    auto socket = std::make_unique<WinHttpSocket>(state);
    auto start = [&state](Completion completion) { state->start_connect(std::move(completion)); };
    co_await run_step(std::move(start));
    co_return socket;
  }

 private:
  std::shared_ptr<winhttp::Sessions> sessions_;
};

}  // namespace

std::unique_ptr<VoiceTransport> make_voice_transport(VoiceTransportOptions options) {
  return std::make_unique<WinHttpTransport>(std::move(options));
}

}  // namespace ostrelo::tts
