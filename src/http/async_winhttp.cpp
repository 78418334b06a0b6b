/*
 * Turns WinHTTP's callbacks into events on Asio loops, and wraps the calls that open, set up and
 * read requests. A request starts with a binding made for its listener, which becomes the handle's
 * context. From then on WinHTTP's reports reach on_status, which copies them and lets the binding
 * post them to the listener's loop. Each loop has a service holding its mailbox, shared with the
 * bindings, and the listeners with requests under way. Its shutdown closes the mailbox before it
 * abandons those listeners. The remaining functions act on the handles directly and put WinHTTP's
 * errors into words.
 */
#include "http/async_winhttp.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/win32/win32_common.hpp"

namespace ostrelo::http::winhttp {

using platform::win32::narrow;
using platform::win32::widen;

namespace {

// HANDLES must stay in this mask: it brings HANDLE_CLOSING, the report on which on_status frees a
// binding. Without it each attached binding would leak.
constexpr DWORD kCallbackEvents = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                  WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_STATUS_REQUEST_SENT |
                                  WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE | WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE;

// Whether a loop still takes events: closed when the loop's context shuts down, so that
// WinHTTP's threads never post to a loop that has gone.
struct Mailbox {
  std::mutex mutex;
  // Goes from true to false once, in LoopService::shutdown(), and is read and written only under
  // the mutex.
  bool open = true;
};

// The WinHTTP state of one event loop: its mailbox and the requests under way on it.
class LoopService final : public asio::execution_context::service {
 public:
  // Asio finds a context's service by the address of this id, so each execution context gets one
  // LoopService of its own.
  static asio::execution_context::id id;

  explicit LoopService(asio::execution_context& context)
      : asio::execution_context::service(context), mailbox_(std::make_shared<Mailbox>()) {}

  // Shared, because a binding can outlive this service: WinHTTP may report a handle's closing
  // after the loop has gone.
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

  // The map has no lock, so keep() and done() belong on the loop's thread. Keeping a listener that
  // is already there changes nothing, and done() for one that is not there does nothing.
  void keep(std::shared_ptr<Listener> listener) {
    // Taken first, because the pointer is moved from in the call below.
    Listener* key = listener.get();
    under_way_.emplace(key, std::move(listener));
  }

  void done(const std::shared_ptr<Listener>& listener) { under_way_.erase(listener.get()); }

 private:
  // Asio calls this when the execution context shuts down. A deliver() that already holds the
  // mutex finishes its post first; a later one finds the mailbox closed and drops its event.
  void shutdown() override {
    {
      std::lock_guard lock(mailbox_->mutex);
      mailbox_->open = false;
    }
    // Emptied before the walk, so that a listener whose abandon() leads to done() erases from an
    // empty map and not from the one being iterated. The mutex is free again by now: closing a
    // handle can call on_status on this very thread, and deliver() takes the same mutex.
    auto abandoned = std::move(under_way_);
    under_way_.clear();
    for (auto& [key, listener] : abandoned) listener->abandon();
  }

  std::shared_ptr<Mailbox> mailbox_;
  std::map<Listener*, std::shared_ptr<Listener>> under_way_;
};

asio::execution_context::id LoopService::id;

// Creates the loop's service on first use. The executor must belong to an execution context, as an
// io_context's does.
LoopService& service_of(const asio::any_io_executor& executor) {
  return asio::use_service<LoopService>(asio::query(executor, asio::execution::context));
}

}  // namespace

// The context value of a request or WebSocket handle.
class Binding {
 public:
  Binding(asio::any_io_executor executor, std::shared_ptr<Mailbox> mailbox, std::weak_ptr<Listener> listener,
          bool websocket)
      : executor_(std::move(executor)),
        mailbox_(std::move(mailbox)),
        listener_(std::move(listener)),
        websocket_(websocket) {}

  bool websocket() const { return websocket_; }

  // On a thread of WinHTTP's.
  void deliver(const Event& event) {
    // Held across the post, so that the loop cannot shut down between the check and the post.
    // asio::post never runs the handler inside the call, so no listener code runs under the lock.
    std::lock_guard lock(mailbox_->mutex);
    if (!mailbox_->open) return;
    // The handler owns a copy of the event and only a weak reference to the listener. Queued
    // events therefore don't prolong a listener's life, and those that arrive after its end are
    // dropped.
    asio::post(executor_, [listener = listener_, event] {
      if (auto alive = listener.lock()) alive->on_event(event);
    });
  }

  // Kept here and not in the listener, because WinHTTP may still use this memory after the
  // listener has gone. It must not be resized or reassigned while an operation uses it.
  Buffers buffers;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<Mailbox> mailbox_;
  std::weak_ptr<Listener> listener_;
  bool websocket_;
};

namespace {

// WinHTTP's status callback, on its own threads: copies what the report says and hands it
// to the handle's loop. The last report of a handle frees its binding.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
  auto* binding = reinterpret_cast<Binding*>(context);
  if (binding == nullptr) return;  // the session and connection handles carry none
  // Nothing is posted for this report, so a listener never sees HANDLE_CLOSING. The binding must
  // not be used after it.
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete binding;
    return;
  }
  // Filled in before returning, since what `information` points to is only good during the
  // callback.
  Event event;
  event.status = status;
  event.length = length;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      // A WebSocket's WINHTTP_WEB_SOCKET_ASYNC_RESULT begins with the same structure.
      event.error = static_cast<const WINHTTP_ASYNC_RESULT*>(information)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      // A set of bits: one refused certificate can have several problems, which describe() lists
      // together.
      if (information != nullptr) event.secure_flags = *static_cast<const DWORD*>(information);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      // A request reports the bytes in `length`, a WebSocket in a WINHTTP_WEB_SOCKET_STATUS.
      if (binding->websocket() && information != nullptr) {
        const auto* socket_status = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(information);
        // Replaces the callback's own length, which for a WebSocket is the size of the status
        // structure and not the bytes transferred.
        event.length = socket_status->dwBytesTransferred;
        event.buffer_type = socket_status->eBufferType;
      }
      break;
    default:
      break;
  }
  binding->deliver(event);
}

}  // namespace

Binding* make_binding(const asio::any_io_executor& executor, std::weak_ptr<Listener> listener, bool websocket) {
  auto& service = service_of(executor);
  return new Binding(executor, service.mailbox(), std::move(listener), websocket);
}

Buffers& buffers_of(Binding* binding) { return binding->buffers; }

// Only for a binding that is not yet a handle's context. Once it is, HANDLE_CLOSING deletes it,
// and a release() as well would delete it twice.
void release(Binding* binding) { delete binding; }

void attach(HINTERNET request, Binding* binding) {
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(binding);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    // Read before release(), as freeing memory may change the thread's last error. The context was
    // not set, so closing the request later finds no binding to free again.
    const DWORD error = GetLastError();
    release(binding);
    throw std::runtime_error("WinHTTP refused the request's context: " + describe(error));
  }
}

// Pairs with done_with(): without that call the listener stays alive until the loop shuts down.
void keep_while_under_way(const asio::any_io_executor& executor, std::shared_ptr<Listener> listener) {
  service_of(executor).keep(std::move(listener));
}

void done_with(const asio::any_io_executor& executor, const std::shared_ptr<Listener>& listener) {
  service_of(executor).done(listener);
}

Session::Session(const std::string& user_agent, const std::optional<platform::ProxyAddress>& proxy) {
  const std::wstring agent = widen(user_agent);
  // Must live until WinHttpOpen returns, as the call below takes a pointer into it.
  const std::wstring proxy_name = proxy ? widen(proxy->authority()) : std::wstring();
  handle_ = Handle(WinHttpOpen(agent.empty() ? nullptr : agent.c_str(),
                               proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                               proxy ? proxy_name.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                               WINHTTP_FLAG_ASYNC));
  if (!handle_) throw std::runtime_error("WinHTTP cannot open a session: " + describe(GetLastError()));
  // Handles made from the session inherit the callback, so it is set before any connection or
  // request exists. On a throw the member handle closes the session.
  if (WinHttpSetStatusCallback(handle_.get(), &on_status, kCallbackEvents, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    throw std::runtime_error("WinHTTP refused the status callback: " + describe(GetLastError()));
  }
  // TLS 1.2 and newer; a system that does not know TLS 1.3 gets TLS 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(handle_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(handle_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
}

// False when the request went direct, there are no credentials, the challenge came from the server
// and not the proxy, or Basic is not among the schemes offered. `supported` is a set of bits, so
// Basic is taken even when `first` names another scheme.
bool Sessions::answer_challenge(HINTERNET request, const Target& target) const {
  if (!through_proxy(target) || !proxy_->has_credentials()) return false;
  DWORD supported = 0;
  DWORD first = 0;
  DWORD auth_target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &auth_target) ||
      auth_target != WINHTTP_AUTH_TARGET_PROXY || (supported & WINHTTP_AUTH_SCHEME_BASIC) == 0) {
    return false;
  }
  authorize(request, target);
  return true;
}

std::optional<Target> parse_target(std::string_view url) {
  // An absolute URI has no fragment, so an address with a "#..." part is turned down here. User
  // information in the address is not carried into the target.
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  Target target;
  const auto scheme = parsed->scheme_id();
  if (scheme == boost::urls::scheme::https) {
    target.secure = true;
  } else if (scheme != boost::urls::scheme::http) {
    return std::nullopt;
  }
  target.host = parsed->host_address();
  // An https address with no port, no path and the query x=1 gives port 443 and "/?x=1"; the same
  // with http gives port 80.
  target.port = parsed->has_port() ? parsed->port_number() : (target.secure ? 443 : 80);
  // port_number() gives 0 for an empty port and for one above 65535, so those addresses are
  // refused here too.
  if (target.port == 0) return std::nullopt;
  // Path and query stay percent-encoded as written, which is why open_request() tells WinHTTP not
  // to escape them again.
  target.path_and_query = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target.path_and_query += "?" + std::string(parsed->encoded_query());
  return target;
}

// Takes over the binding: when WinHTTP refuses a step, the binding has been freed by the time the
// exception leaves, and the caller must not release it.
OpenedRequest open_request(HINTERNET session, const Target& target, std::string_view method, Binding* binding) {
  // Owns the handles from the moment they exist, so a throw below closes those already open, the
  // request before its connection.
  OpenedRequest opened;
  opened.connection = Handle(WinHttpConnect(session, widen(target.host).c_str(), target.port, 0));
  if (!opened.connection) {
    const DWORD error = GetLastError();
    release(binding);
    throw std::runtime_error(describe(error));
  }
  const std::wstring verb = widen(method);
  const std::wstring object = widen(target.path_and_query);
  opened.request = Handle(WinHttpOpenRequest(opened.connection.get(), verb.c_str(), object.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             WINHTTP_FLAG_ESCAPE_DISABLE | (target.secure ? WINHTTP_FLAG_SECURE : 0)));
  if (!opened.request) {
    const DWORD error = GetLastError();
    release(binding);
    throw std::runtime_error(describe(error));
  }
  attach(opened.request.get(), binding);
  return opened;
}

// proxied_ is set only when proxy_ is, so code that has passed through_proxy() may dereference
// both.
Sessions::Sessions(const std::string& user_agent, std::optional<platform::ProxyAddress> proxy)
    : proxy_(std::move(proxy)), direct_(user_agent, std::nullopt) {
  if (proxy_) proxied_.emplace(user_agent, proxy_);
}

// Loopback targets go direct by the choice of session; the proxied session itself has no bypass
// list.
bool Sessions::through_proxy(const Target& target) const {
  return proxied_ && !platform::is_loopback_host(target.host);
}

HINTERNET Sessions::session_for(const Target& target) const {
  return through_proxy(target) ? proxied_->get() : direct_.get();
}

void Sessions::authorize(HINTERNET request, const Target& target) const {
  // Does nothing for a direct request, so it can be called without asking first which way the
  // request goes.
  if (!through_proxy(target) || !proxy_->has_credentials()) return;
  // Basic credentials set before the request are sent with it (with the CONNECT of a
  // secure one), without waiting for the proxy to ask.
  const std::wstring user = widen(proxy_->user);
  const std::wstring password = widen(proxy_->password);
  if (!WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                             password.c_str(), nullptr)) {
    throw std::runtime_error("WinHTTP refused the proxy's credentials: " + describe(GetLastError()));
  }
}

void add_headers(HINTERNET request, const std::vector<std::pair<std::string, std::string>>& headers) {
  if (headers.empty()) return;
  std::wstring block;
  for (const auto& [name, value] : headers) {
    // A line break would start another header, and a colon in the name would end the name early.
    // The check throws before anything is handed to WinHTTP, so one bad header means none are
    // added.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument("a request header holds a line break: " + name);
    }
    block += widen(name) + L": " + widen(value) + L"\r\n";
  }
  if (!WinHttpAddRequestHeaders(request, block.c_str(), static_cast<DWORD>(block.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    throw std::runtime_error("WinHTTP refused the request's headers: " + describe(GetLastError()));
  }
}

// A limit of 30000 ms becomes 31000 for WinHTTP. `connect` applies to resolving the name and to
// connecting, each on its own, and `transfer` likewise to sending and to receiving.
void set_limits(HINTERNET request, std::chrono::milliseconds connect, std::chrono::milliseconds transfer) {
  constexpr std::chrono::milliseconds kMargin{1000};
  const auto milliseconds = [&](std::chrono::milliseconds limit) {
    // 0 stands for no limit in WinHTTP's time-outs.
    if (limit.count() <= 0) return 0;
    // WinHTTP takes an int, so the sum is capped at the largest one.
    return static_cast<int>(std::min<std::int64_t>((limit + kMargin).count(), 0x7FFFFFFF));
  };
  WinHttpSetTimeouts(request, milliseconds(connect), milliseconds(connect), milliseconds(transfer),
                     milliseconds(transfer));
}

void set_redirects(HINTERNET request, int max_redirects) {
  // Collected in one value and set once at the end, so cookies are off whether or not redirects
  // are followed.
  DWORD features = WINHTTP_DISABLE_COOKIES;
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (max_redirects > 0) {
    // This policy also follows a redirect from https to http, which WinHTTP's default one does
    // not.
    policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    DWORD count = static_cast<DWORD>(max_redirects);
    WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &count, sizeof count);
  } else {
    features |= WINHTTP_DISABLE_REDIRECTS;
  }
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
}

unsigned status_code(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  // With FLAG_NUMBER WinHTTP writes the code as a DWORD instead of text.
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return status;
}

std::optional<std::string> header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  // Asks for the size alone: with no buffer the call fails with ERROR_INSUFFICIENT_BUFFER when the
  // header exists, and with another error when it does not.
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  // Sizes are in bytes. For "gzip" the first call gives 10, the terminator included, so the buffer
  // gets 6 characters; the second call gives 8, without the terminator, and the value is cut to 4.
  // A header that is present but empty gives an empty string, not nothing.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return narrow(value);
}

namespace {

// Empty when none of the bits is set, which tells describe() to add no brackets.
std::string certificate_problem(DWORD flags) {
  std::vector<std::string> problems;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) problems.emplace_back("no trusted authority vouches for it");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) problems.emplace_back("it names another host");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) problems.emplace_back("it is out of date");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) problems.emplace_back("it was revoked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) problems.emplace_back("it is not valid");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) problems.emplace_back("the TLS channel failed");
  std::string text;
  for (const auto& problem : problems) text += (text.empty() ? "" : ", ") + problem;
  return text;
}

// An empty result means the code is not listed here and describe() has to find other words.
std::string_view known_error(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the host name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "the connection could not be made";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the request was cancelled";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer could not be read";
    case ERROR_WINHTTP_INVALID_URL: return "the address is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the address's scheme is not supported";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "a redirect could not be followed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was refused";
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY: return "the proxy's certificate was refused";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the TLS handshake failed";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "no trusted authority vouches for the server's certificate";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate names another host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate is out of date";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "the answer's header is too large";
    case ERROR_WINHTTP_LOGIN_FAILURE: return "the proxy refused the credentials";
    case ERROR_WINHTTP_SHUTDOWN: return "WinHTTP is shutting down";
    default: return {};
  }
}

}  // namespace

std::string describe(DWORD error, DWORD secure_flags) {
  std::string text(known_error(error));
  if (text.empty()) {
    // WinHTTP's own codes are not in the system's message table, so an unlisted one is given by
    // number; other codes get the system's text.
    text = error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST
               ? fmt::format("WinHTTP error {}", error)
               : platform::win32::error_category().message(static_cast<int>(error));
  }
  // A secure failure with the revoked bit reads "the server's certificate was refused (it was
  // revoked)".
  if (const auto problem = certificate_problem(secure_flags); !problem.empty()) text += " (" + problem + ")";
  return text;
}

}  // namespace ostrelo::http::winhttp
