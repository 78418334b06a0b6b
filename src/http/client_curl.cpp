// The outgoing HTTP client on libcurl (outside Windows).
#include "http/client.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "core/async.hpp"
#include "http/client_detail.hpp"
#include "http/trust_store.hpp"

namespace ostrelo::http {
namespace {

using tcp = asio::ip::tcp;
using Completion = asio::any_completion_handler<void(std::exception_ptr, ClientAnswer)>;
using TrustStore = std::shared_ptr<X509_STORE>;

// Addresses of this machine are never sent through a proxy.
constexpr const char* kDirectHosts = "localhost,127.0.0.0/8,::1";

// If the initialisation throws, call_once leaves the flag unset, so the next request tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl cannot be initialised");
    }
  });
}

using detail::is_https;

TrustStore make_trust_store(std::string_view extra_pem) {
  TrustStore store(X509_STORE_new(), X509_STORE_free);
  if (!store) throw std::runtime_error("cannot create a certificate store");
  add_trusted_roots(store.get(), extra_pem);
  return store;
}

// Puts the client's own store of trusted roots into each new TLS connection, so that
// libcurl reads no certificate file on the event loop.
CURLcode use_trust_store(CURL*, void* ssl_context, void* store) {
  // The set1 form takes a reference of its own, so freeing the context later does not take the
  // store away from the other connections using it.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Rounds up because libcurl counts the stall time in whole seconds: 1500 ms gives 2, and 1 ms
// gives 1, where rounding down would give 0 and switch the limit off.
long whole_seconds_up(std::chrono::milliseconds duration) {
  return static_cast<long>((duration.count() + 999) / 1000);
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One request and what it has received so far: the answer in memory, or handed to a sink.
struct Transfer {
  Transfer(ClientRequest request_in, const ClientOptions& options, TrustStore trust_in,
           BodySink* sink_in = nullptr);

  // Neither copied nor moved: libcurl holds pointers to this object, to its error_text and to the
  // bytes of request.body.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self);
  // Hands a piece to the sink; false when the transfer is to end.
  bool pass_to_sink(std::string_view piece);
  void begin_sink();
  unsigned status() const;

  // The answer, or throws the failure of a finished transfer.
  ClientAnswer result(CURLcode code);

  ClientRequest request;
  std::size_t max_answer_bytes;
  // Keeps the store alive behind the bare pointer libcurl is given. Declared before handle, so it
  // is released after the handle has been cleaned up.
  TrustStore trust;
  // Not owned; null when the answer is collected in memory.
  BodySink* sink;
  std::unique_ptr<CURL, EasyDeleter> handle;
  CURL* easy = nullptr;  // handle's
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  std::string answer;
  // Body bytes accepted so far, after any decoding; never more than max_answer_bytes.
  std::size_t received = 0;
  bool too_large = false;
  bool sink_began = false;
  unsigned refused_status = 0;  // a status other than 2xx, for a sink
  // An exception must not unwind through libcurl's C code, so it waits here until result()
  // rethrows it.
  std::exception_ptr sink_failure;
  char error_text[CURL_ERROR_SIZE] = {};
  // Stays empty for a blocking transfer, whose outcome is returned directly.
  Completion completion;
};

// curl_easy_setopt is variadic and converts nothing, so callers must pass exactly the type the
// option expects: long, curl_off_t or a pointer. That is why they write 1L and cast.
template <typename Value>
void set(CURL* easy, CURLoption option, Value value) {
  if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
    throw std::runtime_error(fmt::format("libcurl refused an option: {}", curl_easy_strerror(code)));
  }
}

// libcurl copies the strings given here, so the temporary made by display() need not outlive its
// call.
void set_proxy(CURL* easy, const ClientOptions& options) {
  const auto& proxy = options.proxy;
  if (!proxy) {
    set(easy, CURLOPT_PROXY, "");  // no proxy, and none taken from the environment either
    return;
  }
  set(easy, CURLOPT_PROXY, proxy->display().c_str());
  set(easy, CURLOPT_NOPROXY, kDirectHosts);
  if (options.tunnel_plain_http) set(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (proxy->has_credentials()) {
    set(easy, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    set(easy, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
}

// The first option is set without set(), because a refusal is no failure here: it tells which kind
// of TLS library libcurl uses. The store is only borrowed, so the transfer must hold a reference
// to it. Clearing CAINFO and CAPATH keeps libcurl from loading its default certificate files as
// well.
void set_trust(CURL* easy, X509_STORE* store) {
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_trust_store) == CURLE_OK) {
    set(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(store));
    set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
    // A TLS library other than OpenSSL: it reads the system's store by itself.
    set(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
}

Transfer::Transfer(ClientRequest request_in, const ClientOptions& options, TrustStore trust_in,
                   BodySink* sink_in)
    : request(std::move(request_in)),
      max_answer_bytes(options.max_answer_bytes),
      trust(std::move(trust_in)),
      sink(sink_in) {
  // Checks the member, since request_in has been moved from. Doing it first makes a bad request
  // fail as std::invalid_argument and not as an error of libcurl.
  detail::check_request(request);
  handle.reset(curl_easy_init());
  easy = handle.get();
  if (easy == nullptr) throw std::runtime_error("libcurl cannot create a request");
  set(easy, CURLOPT_URL, request.url.c_str());
  set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set(easy, CURLOPT_NOSIGNAL, 1L);
  // Zero and negative values both leave redirects off; passed on to libcurl, -1 would mean no
  // limit.
  if (options.max_redirects > 0) {
    set(easy, CURLOPT_FOLLOWLOCATION, 1L);
    set(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    set(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  set(easy, CURLOPT_ERRORBUFFER, error_text);
  set(easy, CURLOPT_PRIVATE, static_cast<void*>(this));
  set(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
  set(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
  // A body for a sink is taken as sent, so that its announced length counts its bytes.
  if (sink == nullptr) set(easy, CURLOPT_ACCEPT_ENCODING, "");
  set(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes));
  set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Less than 1 byte per second over this time ends the transfer; the default of 6000 ms becomes 6
  // seconds.
  if (options.stall_timeout.count() > 0) {
    set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(easy, CURLOPT_LOW_SPEED_TIME, whole_seconds_up(options.stall_timeout));
  }
  if (options.total_timeout.count() > 0) {
    set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  }
  if (!options.user_agent.empty()) set(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  set_proxy(easy, options);
  if (trust) set_trust(easy, trust.get());
  // libcurl does not copy POSTFIELDS, so it points into the member request, which lives as long as
  // the handle. The explicit size lets a body contain zero bytes.
  if (request.method == "POST") {
    set(easy, CURLOPT_POST, 1L);
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(easy, CURLOPT_POSTFIELDS, request.body.c_str());
  }
  // An empty value becomes the line "Expect:", which libcurl reads as an order to leave that
  // header out. The same holds for a caller's header with an empty value.
  request.headers.emplace_back("Expect", "");  // no 100-continue round trip
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ":" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw std::runtime_error("libcurl cannot hold the request's headers");
    // Appending to a list that is not empty returns the same head, so a reset() without this
    // release() would free the list just grown. On a failed append the old list is still owned by
    // headers.
    headers.release();
    headers.reset(grown);
  }
  set(easy, CURLOPT_HTTPHEADER, headers.get());
}

// Called by libcurl for each piece of the body; returning anything but the number of bytes offered
// ends the transfer.
std::size_t Transfer::on_data(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  // Subtracting cannot wrap, because received never passes the maximum. With a maximum of 1048576
  // and 1048000 received, a piece of 576 bytes fits and one of 577 does not.
  // CURLOPT_MAXFILESIZE_LARGE goes by the announced length; this also covers an answer that
  // announces none or grows when decompressed.
  if (bytes > transfer.max_answer_bytes - transfer.received) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.received += bytes;
  if (transfer.sink != nullptr) {
    return transfer.pass_to_sink(std::string_view(data, bytes)) ? bytes : CURL_WRITEFUNC_ERROR;
  }
  transfer.answer.append(data, bytes);
  return bytes;
}

// Gives 0 as long as no response has arrived.
unsigned Transfer::status() const {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<unsigned>(status);
}

void Transfer::begin_sink() {
  sink_began = true;
  // libcurl reports an unknown length as -1, which leaves announced empty; an announced length of
  // 0 is passed on as 0.
  curl_off_t length = -1;
  std::optional<std::uint64_t> announced;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    announced = static_cast<std::uint64_t>(length);
  }
  sink->begin(announced);
}

// The first piece tells the final answer's status (libcurl passes on no body of a
// redirect it follows): only a 2xx body reaches the sink.
bool Transfer::pass_to_sink(std::string_view piece) {
  // For a 404 with a body, the first piece sets refused_status and returns false, on_data()
  // reports an error to libcurl, and result() then throws StatusError for 404.
  try {
    if (!sink_began) {
      const unsigned code = status();
      if (code < 200 || code > 299) {
        refused_status = code;
        return false;
      }
      begin_sink();
    }
    sink->write(piece);
    return true;
  } catch (...) {
    sink_failure = std::current_exception();
    return false;
  }
}

// The order matters: a sink's failure, a refused status and too much data all reach libcurl as the
// same write error, so the causes noted here are looked at before the code. Call it once, since it
// moves the answer out.
ClientAnswer Transfer::result(CURLcode code) {
  if (sink_failure) std::rethrow_exception(sink_failure);
  if (refused_status != 0) throw StatusError(refused_status, request.url);
  if (too_large || code == CURLE_FILESIZE_EXCEEDED) throw detail::answer_too_large(request.url, max_answer_bytes);
  if (code != CURLE_OK) {
    throw detail::transport_failure(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code),
                                    request.url);
  }
  ClientAnswer result{status(), std::move(answer)};
  // With an empty body pass_to_sink() may never have run, so the status is checked and begin()
  // called here. The sink thus hears of an empty 2xx answer too, and an empty 404 still throws.
  if (sink != nullptr) {
    require_success(result, request.url);
    if (!sink_began) begin_sink();
  }
  return result;
}

// libcurl's multi interface on one event loop: one per execution context, made at the
// first request sent from it and ended with it. The sockets that libcurl opens are
// Asio sockets of the loop, so that their readiness is waited for there; libcurl's own
// descriptors of its own (the name resolver's wake-up) are watched without being owned.
class CurlLoop final : public asio::execution_context::service {
 public:
  // The key under which asio::use_service finds the one CurlLoop of a context.
  static asio::execution_context::id id;

  explicit CurlLoop(asio::execution_context& context);
  ~CurlLoop() override;

  // Adds the transfer to the multi handle; its completion is posted when it ends.
  void start(std::unique_ptr<Transfer> transfer, const asio::any_io_executor& executor);

 private:
  struct Watch;

  void shutdown() override;

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self, curl_socket_t fd);

  void watch(curl_socket_t fd, int what);
  void unwatch(curl_socket_t fd);
  void arm(const std::shared_ptr<Watch>& watch, bool read);
  void act(curl_socket_t fd, int flags);
  void finish_done_transfers();
  void complete(std::unique_ptr<Transfer> transfer, CURLcode code);

  CURLM* multi_ = nullptr;
  // Taken from the first request and then used for the timer, the sockets and the posted
  // completions; empty before that.
  std::optional<asio::any_io_executor> executor_;
  std::optional<asio::steady_timer> timer_;
  // Sockets made by on_open(), kept for as long as libcurl keeps the connection, which may be
  // longer than any one request or watch.
  std::map<curl_socket_t, std::unique_ptr<tcp::socket>> owned_;
  // Shared with the handlers of pending waits, which hold their own reference after an entry is
  // erased.
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  // Owns each transfer from start() until it is done; the key is the transfer's own easy handle.
  std::map<CURL*, std::unique_ptr<Transfer>> transfers_;
  bool shut_down_ = false;
};

asio::execution_context::id CurlLoop::id;

// What libcurl wants to know of one descriptor: readable, writable or both.
struct CurlLoop::Watch {
  using Foreign = asio::posix::stream_descriptor;

  curl_socket_t fd = CURL_SOCKET_BAD;
  int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
  // True while a wait for this direction is pending, so that arm() never starts a second one;
  // writing works likewise.
  bool reading = false;
  bool writing = false;
  // Set by stop() and read by handlers that run after the watch has ended.
  bool removed = false;
  // Points into owned_; null for a descriptor that libcurl opened itself, which foreign then
  // holds.
  tcp::socket* owned = nullptr;
  std::unique_ptr<Foreign> foreign;

  // Waits for readiness only; libcurl does the reading and writing on the bare descriptor.
  template <typename Handler>
  void wait(bool read, Handler handler) {
    if (owned != nullptr) {
      owned->async_wait(read ? tcp::socket::wait_read : tcp::socket::wait_write, std::move(handler));
    } else {
      foreign->async_wait(read ? Foreign::wait_read : Foreign::wait_write, std::move(handler));
    }
  }

  // Ends the waits; a foreign descriptor is handed back to libcurl, which closes it.
  void stop() {
    removed = true;
    boost::system::error_code ignored;
    if (foreign) {
      foreign->cancel(ignored);
      // Without the release, destroying the stream_descriptor would close a descriptor that
      // libcurl closes too.
      foreign->release();
    } else if (owned != nullptr) {
      // Only the waits end here; closing an owned socket is left to on_close() or shutdown().
      owned->cancel(ignored);
    }
  }
};

CurlLoop::CurlLoop(asio::execution_context& context) : asio::execution_context::service(context) {
  global_init();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("libcurl cannot create a multi handle");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
}

CurlLoop::~CurlLoop() {
  if (!shut_down_) shutdown();
}

void CurlLoop::shutdown() {
  // Set before anything is torn down, so that callbacks libcurl makes meanwhile start no timer and
  // no wait.
  shut_down_ = true;
  // The requests still under way end without completing: their callers go with the loop.
  for (auto& [easy, transfer] : transfers_) curl_multi_remove_handle(multi_, easy);
  // Each easy handle must leave the multi handle before it is cleaned up, and all of them go
  // before the multi handle. That last cleanup can call on_close(), so owned_ and watches_ have to
  // exist until after it.
  transfers_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the kept connections
  multi_ = nullptr;
  for (auto& [fd, watch] : watches_) watch->stop();
  watches_.clear();
  for (auto& [fd, socket] : owned_) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  owned_.clear();
  timer_.reset();
}

// Takes over the transfer. No explicit first step is needed: adding the handle makes libcurl ask
// for a timeout through on_timer(), and the timer's handler then drives the transfer.
void CurlLoop::start(std::unique_ptr<Transfer> transfer, const asio::any_io_executor& executor) {
  if (!executor_) {
    executor_ = executor;
    timer_.emplace(executor);
  }
  // Read before the move below, after which transfer is null.
  CURL* easy = transfer->easy;
  set(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::on_open);
  set(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::on_close);
  set(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  transfers_.emplace(easy, std::move(transfer));
  // A refusal is reported like any other failed transfer, through its completion, with libcurl's
  // reason placed where result() looks for it.
  if (const CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
    auto node = transfers_.extract(easy);
    const std::string_view reason = curl_multi_strerror(code);
    // At most CURL_ERROR_SIZE - 1 characters are copied, so the last byte remains the zero it was
    // initialised with.
    std::copy_n(reason.begin(), std::min(reason.size(), std::size_t{CURL_ERROR_SIZE - 1}),
                node.mapped()->error_text);
    complete(std::move(node.mapped()), CURLE_FAILED_INIT);
  }
}

// Called by libcurl whenever its interest in a descriptor changes; CURL_POLL_REMOVE ends the
// watch.
int CurlLoop::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto& loop = *static_cast<CurlLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    loop.unwatch(fd);
  } else {
    loop.watch(fd, what);
  }
  return 0;
}

int CurlLoop::on_timer(CURLM*, long timeout_ms, void* self) {
  auto& loop = *static_cast<CurlLoop*>(self);
  if (loop.shut_down_ || !loop.timer_) return 0;
  // A negative timeout is libcurl's request to drop the timer.
  if (timeout_ms < 0) {
    loop.timer_->cancel();
    return 0;
  }
  // libcurl must not be called from inside its own callback: the timer posts the call.
  loop.timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  // Setting a new expiry has cancelled the previous wait, whose handler then gets an error. The
  // error is tested before loop is touched.
  loop.timer_->async_wait([&loop](const boost::system::error_code& ec) {
    if (!ec && !loop.shut_down_) loop.act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t CurlLoop::on_open(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto& loop = *static_cast<CurlLoop*>(self);
  // Only TCP over IPv4 or IPv6 can be held as a tcp::socket; for anything else CURL_SOCKET_BAD
  // makes libcurl's attempt to connect fail.
  if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM ||
      (address->family != AF_INET && address->family != AF_INET6) || !loop.executor_) {
    return CURL_SOCKET_BAD;
  }
  auto socket = std::make_unique<tcp::socket>(*loop.executor_);
  boost::system::error_code ec;
  socket->open(address->family == AF_INET6 ? tcp::v6() : tcp::v4(), ec);
  if (ec) return CURL_SOCKET_BAD;
  const curl_socket_t fd = socket->native_handle();
  loop.owned_[fd] = std::move(socket);
  return fd;
}

int CurlLoop::on_close(void* self, curl_socket_t fd) {
  auto& loop = *static_cast<CurlLoop*>(self);
  // The watch goes first, because it points to the socket that is closed and erased below.
  loop.unwatch(fd);
  const auto found = loop.owned_.find(fd);
  if (found == loop.owned_.end()) {
    // A descriptor that on_open() did not make has no Asio owner to close it.
    return ::close(fd);
  }
  boost::system::error_code ignored;
  found->second->close(ignored);
  loop.owned_.erase(found);
  return 0;
}

// Called again when libcurl changes its mind about a known descriptor: the watch is kept, its
// wishes are replaced and missing waits are started. A wait no longer wanted is not cancelled; its
// handler in arm() drops the event.
void CurlLoop::watch(curl_socket_t fd, int what) {
  auto& watch = watches_[fd];
  if (!watch) {
    watch = std::make_shared<Watch>();
    watch->fd = fd;
    if (const auto owned = owned_.find(fd); owned != owned_.end()) {
      watch->owned = owned->second.get();
    } else {
      watch->foreign = std::make_unique<Watch::Foreign>(*executor_);
      boost::system::error_code ec;
      watch->foreign->assign(fd, ec);
      if (ec) {
        // Erasing destroys what the reference watch refers to, so nothing may use it afterwards.
        watches_.erase(fd);
        return;
      }
    }
  }
  watch->wanted = what == CURL_POLL_INOUT ? (CURL_POLL_IN | CURL_POLL_OUT) : what;
  if (watch->wanted & CURL_POLL_IN) arm(watch, true);
  if (watch->wanted & CURL_POLL_OUT) arm(watch, false);
}

// Finding nothing is normal, as on_close() calls this even when libcurl has already asked for the
// removal.
void CurlLoop::unwatch(curl_socket_t fd) {
  const auto found = watches_.find(fd);
  if (found == watches_.end()) return;
  found->second->stop();
  watches_.erase(found);
}

// An Asio wait reports once, so the handler starts the next one itself for as long as libcurl
// still wants the direction.
void CurlLoop::arm(const std::shared_ptr<Watch>& watch, bool read) {
  bool& waiting = read ? watch->reading : watch->writing;
  if (waiting || watch->removed || shut_down_) return;
  waiting = true;
  watch->wait(read, [this, watch, read](const boost::system::error_code& ec) {
    (read ? watch->reading : watch->writing) = false;
    // A wait that had already succeeded may be queued when stop() runs and then carries no error.
    // Without the removed flag it would report an event for a descriptor number that may by now
    // belong to another connection.
    if (watch->removed || ec == asio::error::operation_aborted) return;
    const int direction = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((watch->wanted & direction) == 0) return;
    act(watch->fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    // act() may have changed the wishes, ended this watch or already started a new wait; this test
    // and those at the top of arm() cover the three cases.
    if ((watch->wanted & direction) != 0) arm(watch, read);
  });
}

// Both the timer, with CURL_SOCKET_TIMEOUT, and the descriptor waits drive libcurl through here.
// Any such call can end transfers, so finished ones are collected each time.
void CurlLoop::act(curl_socket_t fd, int flags) {
  if (shut_down_) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, flags, &running);
  finish_done_transfers();
}

void CurlLoop::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // Both values are copied out first, since removing the handle invalidates the message. The
    // extracted node keeps the transfer, and with it the handle, alive through the removal.
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    auto node = transfers_.extract(easy);
    curl_multi_remove_handle(multi_, easy);
    if (!node.empty()) complete(std::move(node.mapped()), code);
  }
}

// Hands the outcome to the caller through its executor, never from inside libcurl.
void CurlLoop::complete(std::unique_ptr<Transfer> transfer, CURLcode code) {
  std::exception_ptr failure;
  ClientAnswer answer;
  try {
    answer = transfer->result(code);
  } catch (...) {
    failure = std::current_exception();
  }
  // Taken out before the transfer is destroyed, so that its handle and buffers are freed before
  // the caller resumes.
  Completion completion = std::move(transfer->completion);
  transfer.reset();
  // Posted so that a caller who sends its next request at once does not do so in the middle of
  // finish_done_transfers().
  asio::post(*executor_, [this, completion = std::move(completion), failure, answer = std::move(answer)]() mutable {
    // Falls back to the loop's executor when the completion has none of its own.
    const auto executor = asio::get_associated_executor(completion, *executor_);
    asio::dispatch(executor, [completion = std::move(completion), failure, answer = std::move(answer)]() mutable {
      std::move(completion)(failure, std::move(answer));
    });
  });
}

// One request on the calling thread, its body to `sink` when there is one.
ClientAnswer perform_blocking(const ClientRequest& request, const ClientOptions& options, BodySink* sink) {
  global_init();
  TrustStore trust;
  if (is_https(request.url)) trust = make_trust_store(options.extra_trusted_pem);
  Transfer transfer(request, options, std::move(trust), sink);
  return transfer.result(curl_easy_perform(transfer.easy));
}

}  // namespace

// Held by shared_ptr so that a load of the store on a worker thread keeps the options alive.
struct HttpClient::Shared {
  explicit Shared(ClientOptions options_in) : options(std::move(options_in)) {}

  // Made at the first secure request, on a worker thread: reading the roots takes time
  // and memory that a client without secure requests never needs.
  TrustStore trust_store() {
    // Requests that arrive during the first load wait for it on their worker threads. If it
    // throws, the next request loads again.
    std::call_once(trust_once, [this] { trust = make_trust_store(options.extra_trusted_pem); });
    return trust;
  }

  ClientOptions options;
  std::once_flag trust_once;
  TrustStore trust;
};

// The scheme must match exactly, in lower case.
bool proxy_supported(const platform::ProxyAddress& proxy) {
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  return std::find(std::begin(kSchemes), std::end(kSchemes), proxy.scheme) != std::end(kSchemes);
}

HttpClient::HttpClient(ClientOptions options) {
  if (options.proxy && !proxy_supported(*options.proxy)) {
    throw std::invalid_argument("unsupported proxy scheme " + options.proxy->scheme);
  }
  shared_ = std::make_shared<Shared>(std::move(options));
}

HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return shared_->options; }

// The client must outlive the returned awaitable, because shared_ is read again after the store
// has been loaded.
asio::awaitable<ClientAnswer> HttpClient::send(ClientRequest request) {
  const auto executor = co_await asio::this_coro::executor;
  TrustStore trust;
  if (is_https(request.url)) {
    auto load = [shared = shared_] { return shared->trust_store(); };
    trust = co_await run_blocking(std::move(load));
  }
  // A request that cannot be made throws here, before the loop is involved.
  auto transfer = std::make_unique<Transfer>(std::move(request), shared_->options, std::move(trust));
  auto& loop = asio::use_service<CurlLoop>(asio::query(executor, asio::execution::context));
  // Capturing by reference works because these locals live in the coroutine's frame, which stays
  // until the completion runs. The exception_ptr comes first in the signature so that
  // use_awaitable rethrows it when set and otherwise returns the answer.
  auto initiation = [&loop, &transfer, &executor](Completion completion) {
    // Swapped in: move assignment of Boost 1.81's any_completion_handler recurses.
    transfer->completion.swap(completion);
    loop.start(std::move(transfer), executor);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, ClientAnswer)>(initiation,
                                                                                  asio::use_awaitable);
}

ClientAnswer send_blocking(const ClientRequest& request, const ClientOptions& options) {
  return perform_blocking(request, options, nullptr);
}

// The returned answer is dropped: its body is empty, as the pieces went to the sink, and result()
// has already checked its status.
void fetch_to_sink(const ClientRequest& request, const ClientOptions& options, BodySink& sink) {
  perform_blocking(request, options, &sink);
}

}  // namespace ostrelo::http
