// WinHTTP's asynchronous mode on an Asio event loop (Windows): what the outgoing HTTP
// client and the voice WebSocket share.
//
// WinHTTP reports the progress of each request from threads of its own. Every report is
// copied into an Event and posted to the event loop that started the request, where the
// request's listener acts on it; no thread of the service waits for WinHTTP, and all the
// state of a request is touched on its loop alone. What WinHTTP itself reads or writes
// while an operation is under way (a body sent, a buffer read into) belongs to the
// handle's binding, which WinHTTP frees when it is done with the handle.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/proxy.hpp"

namespace ostrelo::http::winhttp {

namespace asio = boost::asio;

// What WinHTTP reported for a handle, as its listener receives it on the loop.
struct Event {
  DWORD status = 0;        // WINHTTP_CALLBACK_STATUS_...
  DWORD length = 0;        // bytes read or written (READ_COMPLETE, WRITE_COMPLETE)
  DWORD error = 0;         // REQUEST_ERROR: the Windows error code
  DWORD secure_flags = 0;  // SECURE_FAILURE: WINHTTP_CALLBACK_STATUS_FLAG_... bits
  // A WebSocket's READ_COMPLETE: the kind of what was read.
  WINHTTP_WEB_SOCKET_BUFFER_TYPE buffer_type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

// The loop side of a request: gets its events, and is abandoned when the loop ends first.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void on_event(const Event& event) = 0;
  // The loop is going away with the request under way: close its handles and drop its
  // caller's completion without calling it.
  virtual void abandon() = 0;
};

// The memory WinHTTP uses during an operation of one handle.
struct Buffers {
  std::string out;       // what is being sent
  std::vector<char> in;  // what is being read into
};

class Binding;

// Makes the binding of a handle that is about to be created (a request, or with
// `websocket` a WebSocket): its events go to `listener` on the loop of `executor`. Hand it
// to WinHTTP with attach() or as the context of WinHttpWebSocketCompleteUpgrade; until
// then it is the caller's to delete with release().
Binding* make_binding(const asio::any_io_executor& executor, std::weak_ptr<Listener> listener,
                      bool websocket = false);
Buffers& buffers_of(Binding* binding);
void release(Binding* binding);
// Makes `binding` the context of `request` (WinHTTP frees it with the handle). Throws
// std::runtime_error, after freeing the binding, when WinHTTP refuses.
void attach(HINTERNET request, Binding* binding);

// Keeps a listener alive while its request is under way, so that a loop that ends
// first can abandon it; call from the loop.
void keep_while_under_way(const asio::any_io_executor& executor, std::shared_ptr<Listener> listener);
void done_with(const asio::any_io_executor& executor, const std::shared_ptr<Listener>& listener);

// An owned HINTERNET handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) WinHttpCloseHandle(std::exchange(handle_, nullptr));
  }

 private:
  HINTERNET handle_ = nullptr;
};

// One WinHTTP session in asynchronous mode, with the status callback that posts events
// to the loops; direct, or through a named HTTP proxy. Connections are kept and reused
// within it. An empty user agent sends no User-Agent header. Throws std::runtime_error.
class Session {
 public:
  Session(const std::string& user_agent, const std::optional<platform::ProxyAddress>& proxy);
  HINTERNET get() const { return handle_.get(); }

 private:
  Handle handle_;
};

// Where a request goes.
struct Target {
  std::string host;  // a name or an address, IPv6 without brackets
  std::uint16_t port = 0;
  bool secure = false;
  std::string path_and_query;  // as sent: "/path?query"
};

// Reads an http:// or https:// address; nothing for anything else.
std::optional<Target> parse_target(std::string_view url);

// The connection handle and request handle of one request, made but not sent. `binding`
// becomes the request's context (see attach). Throws std::runtime_error with the
// system's reason.
struct OpenedRequest {
  Handle connection;
  Handle request;
};
OpenedRequest open_request(HINTERNET session, const Target& target, std::string_view method, Binding* binding);

// The sessions of one client: a direct one, and one through its proxy when it has one. A
// request goes through the proxy unless its target is this machine itself.
class Sessions {
 public:
  Sessions(const std::string& user_agent, std::optional<platform::ProxyAddress> proxy);

  HINTERNET session_for(const Target& target) const;
  // Gives a request through the proxy the proxy's credentials, when it has any. Throws
  // std::runtime_error.
  void authorize(HINTERNET request, const Target& target) const;
  // After the proxy answered 407: whether it takes the credentials this client has
  // (Basic), which are then set for the request's next try.
  bool answer_challenge(HINTERNET request, const Target& target) const;

 private:
  bool through_proxy(const Target& target) const;

  std::optional<platform::ProxyAddress> proxy_;
  Session direct_;
  std::optional<Session> proxied_;
};
// Adds "Name: value" headers. Throws std::invalid_argument for a name or value that
// holds a line break.
void add_headers(HINTERNET request, const std::vector<std::pair<std::string, std::string>>& headers);
// WinHTTP's own limits, a little above those the caller keeps on its loop, so that the
// caller's come first and say which limit it was.
void set_limits(HINTERNET request, std::chrono::milliseconds connect, std::chrono::milliseconds transfer);
// No redirect followed, or up to `max_redirects` to http:// and https://; no cookies
// kept.
void set_redirects(HINTERNET request, int max_redirects);

// The answer's status code; 0 when WinHTTP has none.
unsigned status_code(HINTERNET request);
// A header of the answer (WINHTTP_QUERY_...), as UTF-8; nothing when it is absent.
std::optional<std::string> header(HINTERNET request, DWORD query);

// A WinHTTP failure in words: the error and, for a refused certificate, why.
std::string describe(DWORD error, DWORD secure_flags = 0);

}  // namespace ostrelo::http::winhttp
