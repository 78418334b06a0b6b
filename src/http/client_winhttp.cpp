// The outgoing HTTP client on WinHTTP (Windows).
//
// WinHTTP runs in its asynchronous mode and each step's completion is handed to the
// caller's event loop (http/async_winhttp.hpp), instead of blocking calls made on the
// worker pool: a provider that answers slowly holds its request for up to the 30 s of a
// whole request, and on the pool every such request would hold one of the few worker
// threads that OCR, speech recognition and the probes wait for. Here no thread of the
// service waits; the limits of a request are timers on its loop.
#include "http/client.hpp"

#include <exception>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/host_port.hpp"
#include "http/async_winhttp.hpp"
#include "http/client_detail.hpp"

namespace ostrelo::http {

struct HttpClient::Shared {
  explicit Shared(ClientOptions options_in)
      : options(std::move(options_in)), sessions(options.user_agent, options.proxy) {}

  ClientOptions options;
  winhttp::Sessions sessions;
};

namespace {

using Completion = asio::any_completion_handler<void(std::exception_ptr, ClientAnswer)>;

constexpr std::size_t kReadBufferBytes = 64 * 1024;

std::string seconds(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

// One request on its loop: opened, sent, its answer read, and its limits kept by two
// timers, one for the step under way (connecting, then each stretch without a byte) and
// one for the whole request.
class Request final : public winhttp::Listener, public std::enable_shared_from_this<Request> {
 public:
  Request(std::shared_ptr<HttpClient::Shared> shared, ClientRequest request, BodySink* sink,
          const asio::any_io_executor& executor, Completion completion)
      : shared_(std::move(shared)),
        options_(shared_->options),
        request_(std::move(request)),
        sink_(sink),
        executor_(executor),
        work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
        step_timer_(executor),
        total_timer_(executor) {
    completion_.swap(completion);  // swapped in: move assignment of Boost 1.81's handler recurses
  }

  void start();
  void on_event(const winhttp::Event& event) override;
  void abandon() override;

 private:
  void open();
  void send();
  void on_headers();
  void read_more();
  void on_read(DWORD bytes);
  void arm_step(std::chrono::milliseconds limit, std::string what);
  void arm_stall();
  void arm_total();
  void fail(std::exception_ptr failure) { finish(std::move(failure)); }
  void fail_transport(std::string_view reason) { fail(std::make_exception_ptr(detail::transport_failure(reason, request_.url))); }
  void finish(std::exception_ptr failure);
  void close_handles();

  std::shared_ptr<HttpClient::Shared> shared_;
  const ClientOptions& options_;
  ClientRequest request_;
  BodySink* sink_;
  asio::any_io_executor executor_;
  asio::any_io_executor work_;  // keeps the loop running while the request is under way
  Completion completion_;
  winhttp::Target target_;
  winhttp::Handle connection_;
  winhttp::Handle handle_;
  winhttp::Buffers* buffers_ = nullptr;  // the binding's, while handle_ is open
  asio::steady_timer step_timer_;
  asio::steady_timer total_timer_;
  unsigned step_generation_ = 0;
  DWORD secure_flags_ = 0;
  ClientAnswer answer_;
  std::size_t received_ = 0;
  bool proxy_challenged_ = false;
  bool finished_ = false;
};

void Request::start() {
  winhttp::keep_while_under_way(executor_, shared_from_this());
  try {
    auto target = winhttp::parse_target(request_.url);
    if (!target) throw std::invalid_argument("not an http:// or https:// address: " + address_for_messages(request_.url));
    target_ = std::move(*target);
    open();
  } catch (const std::invalid_argument&) {
    fail(std::current_exception());
    return;
  } catch (const std::exception& e) {
    fail_transport(e.what());
    return;
  }
  arm_total();
  arm_step(options_.connect_timeout,
           fmt::format("no connection to {} within {}", host_port_text(target_.host, target_.port),
                       seconds(options_.connect_timeout)));
  send();
}

void Request::open() {
  winhttp::Binding* binding = winhttp::make_binding(executor_, weak_from_this());
  buffers_ = &winhttp::buffers_of(binding);
  auto opened = winhttp::open_request(shared_->sessions.session_for(target_), target_, request_.method, binding);
  connection_ = std::move(opened.connection);
  handle_ = std::move(opened.request);
  shared_->sessions.authorize(handle_.get(), target_);
  winhttp::add_headers(handle_.get(), request_.headers);
  winhttp::set_redirects(handle_.get(), options_.max_redirects);
  const auto transfer = options_.stall_timeout.count() > 0 ? options_.stall_timeout : options_.total_timeout;
  winhttp::set_limits(handle_.get(), options_.connect_timeout, transfer);
  // Compressed answers where the system offers it; a body for a sink is taken as sent,
  // so that its announced length counts its bytes.
  if (sink_ == nullptr) {
    DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
    WinHttpSetOption(handle_.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
  }
  buffers_->out = std::move(request_.body);
}

void Request::send() {
  auto& body = buffers_->out;
  const auto size = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(handle_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body.empty() ? nullptr : body.data(),
                          size, size, 0)) {
    fail_transport(winhttp::describe(GetLastError()));
  }
}

void Request::on_event(const winhttp::Event& event) {
  if (finished_) return;
  switch (event.status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      secure_flags_ = event.secure_flags;
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      // Connected, and the request is on its way: from here on, progress is what counts.
      arm_stall();
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      arm_stall();
      if (!WinHttpReceiveResponse(handle_.get(), nullptr)) fail_transport(winhttp::describe(GetLastError()));
      return;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      on_headers();
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      on_read(event.length);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      fail_transport(winhttp::describe(event.error, secure_flags_));
      return;
    default:
      return;
  }
}

void Request::on_headers() {
  answer_.status = winhttp::status_code(handle_.get());
  // A proxy that asks for the credentials the client has gets them in a second try.
  if (answer_.status == 407 && !proxy_challenged_) {
    proxy_challenged_ = true;
    try {
      if (shared_->sessions.answer_challenge(handle_.get(), target_)) {
        send();
        return;
      }
    } catch (const std::exception& e) {
      fail_transport(e.what());
      return;
    }
  }
  std::optional<std::uint64_t> announced;
  if (const auto length = winhttp::header(handle_.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
    try {
      announced = std::stoull(*length);
    } catch (const std::exception&) {
      fail_transport("the answer's Content-Length cannot be read");
      return;
    }
  }
  if (announced && *announced > options_.max_answer_bytes) {
    fail(std::make_exception_ptr(detail::answer_too_large(request_.url, options_.max_answer_bytes)));
    return;
  }
  if (sink_ != nullptr) {
    if (!answer_.success()) {
      fail(std::make_exception_ptr(StatusError(answer_.status, request_.url)));
      return;
    }
    try {
      sink_->begin(announced);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
  }
  arm_stall();
  read_more();
}

void Request::read_more() {
  auto& buffer = buffers_->in;
  buffer.resize(kReadBufferBytes);
  if (!WinHttpReadData(handle_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr)) {
    fail_transport(winhttp::describe(GetLastError()));
  }
}

void Request::on_read(DWORD bytes) {
  if (bytes == 0) {
    finish(nullptr);
    return;
  }
  if (bytes > options_.max_answer_bytes - received_) {
    fail(std::make_exception_ptr(detail::answer_too_large(request_.url, options_.max_answer_bytes)));
    return;
  }
  received_ += bytes;
  const std::string_view piece(buffers_->in.data(), bytes);
  if (sink_ != nullptr) {
    try {
      sink_->write(piece);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
  } else {
    answer_.body.append(piece);
  }
  arm_stall();
  read_more();
}

void Request::arm_stall() {
  if (options_.stall_timeout.count() <= 0) {
    ++step_generation_;
    step_timer_.cancel();
    return;
  }
  arm_step(options_.stall_timeout, fmt::format("no byte moved for {}", seconds(options_.stall_timeout)));
}

// A limit's timer ends the request when it runs out; a newer arming of the step timer
// makes the older one's expiry void.
void Request::arm_step(std::chrono::milliseconds limit, std::string what) {
  const unsigned generation = ++step_generation_;
  step_timer_.expires_after(limit);
  step_timer_.async_wait([weak = weak_from_this(), generation, what = std::move(what)](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->finished_ || generation != self->step_generation_) return;
    self->fail_transport(what);
  });
}

void Request::arm_total() {
  if (options_.total_timeout.count() <= 0) return;
  total_timer_.expires_after(options_.total_timeout);
  total_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->finished_) return;
    self->fail_transport(fmt::format("no whole answer within {}", seconds(self->options_.total_timeout)));
  });
}

void Request::close_handles() {
  buffers_ = nullptr;
  handle_.reset();  // cancels what is under way; WinHTTP frees the binding after it
  connection_.reset();
}

// Hands the outcome to the caller through its executor, never from inside this object.
void Request::finish(std::exception_ptr failure) {
  if (finished_) return;
  finished_ = true;
  close_handles();
  step_timer_.cancel();
  total_timer_.cancel();
  Completion completion;
  completion.swap(completion_);
  auto self = shared_from_this();
  winhttp::done_with(executor_, self);
  asio::post(executor_, [self, completion = std::move(completion), failure]() mutable {
    ClientAnswer answer = std::move(self->answer_);
    auto work = std::move(self->work_);
    const auto executor = asio::get_associated_executor(completion, self->executor_);
    self.reset();
    asio::dispatch(executor, [completion = std::move(completion), failure, answer = std::move(answer)]() mutable {
      std::move(completion)(failure, std::move(answer));
    });
  });
}

void Request::abandon() {
  finished_ = true;
  close_handles();
  Completion dropped;
  dropped.swap(completion_);
}

asio::awaitable<ClientAnswer> send_on_loop(std::shared_ptr<HttpClient::Shared> shared, ClientRequest request,
                                           BodySink* sink) {
  const auto executor = co_await asio::this_coro::executor;
  auto initiation = [&](Completion completion) {
    auto started = std::make_shared<Request>(std::move(shared), std::move(request), sink, executor,
                                             std::move(completion));
    started->start();
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, ClientAnswer)>(
      initiation, asio::use_awaitable);
}

std::shared_ptr<HttpClient::Shared> make_shared_state(ClientOptions options) {
  if (options.proxy && options.proxy->scheme != "http") {
    throw std::invalid_argument("unsupported proxy scheme " + options.proxy->scheme);
  }
  if (!options.extra_trusted_pem.empty()) {
    throw std::invalid_argument("the Windows client trusts the system's certificate store alone");
  }
  return std::make_shared<HttpClient::Shared>(std::move(options));
}

// A request in a session of its own, on a loop of the calling thread.
ClientAnswer run_blocking(const ClientRequest& request, const ClientOptions& options, BodySink* sink) {
  detail::check_request(request);
  auto shared = make_shared_state(options);
  asio::io_context loop;
  auto answer = asio::co_spawn(loop, send_on_loop(std::move(shared), request, sink), asio::use_future);
  loop.run();
  return answer.get();
}

}  // namespace

bool proxy_supported(const platform::ProxyAddress& proxy) { return proxy.scheme == "http"; }

HttpClient::HttpClient(ClientOptions options) : shared_(make_shared_state(std::move(options))) {}

HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return shared_->options; }

asio::awaitable<ClientAnswer> HttpClient::send(ClientRequest request) {
  detail::check_request(request);
  co_return co_await send_on_loop(shared_, std::move(request), nullptr);
}

ClientAnswer send_blocking(const ClientRequest& request, const ClientOptions& options) {
  return run_blocking(request, options, nullptr);
}

void fetch_to_sink(const ClientRequest& request, const ClientOptions& options, BodySink& sink) {
  run_blocking(request, options, &sink);
}

}  // namespace ostrelo::http
