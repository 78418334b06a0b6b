// The outgoing HTTP client for outside services. Requests of one client run on the
// caller's event loop: many can be under way at once without a thread each, and
// connections are kept for reuse. A blocking form serves calls made on worker threads,
// and another hands a large answer to its reader piece by piece (downloads).
//
// Every request has bounded time (connecting, the longest stretch without a byte
// moving, the whole request) and a bounded answer size; redirects are not followed
// unless a caller asks for them, and TLS certificates are verified.
//
// Outside Windows the client is built on libcurl's multi interface, whose sockets and
// timer are waited for by Asio (client_curl.cpp), and trusts the roots of
// http/trust_store.hpp. On Windows it is built on WinHTTP in its asynchronous mode,
// whose completions are handed to the loop (client_winhttp.cpp), and trusts the
// system's certificate store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/proxy.hpp"

namespace ostrelo::http {

namespace asio = boost::asio;

struct ClientRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // http:// or https://, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
};

struct ClientAnswer {
  unsigned status = 0;
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
};

// The request did not get an answer: the name could not be resolved, the connection
// or TLS failed, a time ran out, or the answer was larger than allowed.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer's status is outside 200 to 299.
class StatusError : public std::runtime_error {
 public:
  StatusError(unsigned status, std::string_view url);
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{6000};
  // The longest stretch in which not one byte is sent or received; 0: no limit.
  std::chrono::milliseconds stall_timeout{6000};
  // The whole request; 0: no limit.
  std::chrono::milliseconds total_timeout{0};
  std::size_t max_answer_bytes = 1024 * 1024;
  // Every request goes through it, except to addresses of this machine.
  std::optional<platform::ProxyAddress> proxy;
  std::string user_agent;  // empty: no User-Agent header
  // PEM certificates trusted beside the system's roots (a local authority in tests).
  // Not on Windows, where the system's store alone is trusted: a client given any is
  // refused there with std::invalid_argument.
  std::string extra_trusted_pem;
  // Redirects followed (to http:// and https:// only); 0: a redirect is the answer.
  int max_redirects = 0;
  // Plain http:// requests through the proxy go in a CONNECT tunnel too, as https://
  // ones always do, instead of being handed to the proxy. libcurl only: WinHTTP hands
  // them to the proxy.
  bool tunnel_plain_http = false;
};

// The proxy schemes the client can use: HTTP, HTTPS and SOCKS proxies with libcurl, HTTP
// proxies with WinHTTP.
bool proxy_supported(const platform::ProxyAddress& proxy);

// The address without its query, user name or password, for messages.
std::string address_for_messages(std::string_view url);

// Throws StatusError unless the answer's status is within 200 to 299.
void require_success(const ClientAnswer& answer, std::string_view url);

class HttpClient {
 public:
  // Throws std::invalid_argument for a proxy of a scheme the client cannot use.
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request on the caller's event loop and completes with the answer, of any
  // status. Throws TransportError, and std::invalid_argument for a request that cannot
  // be made (an address that is not http:// or https://, a header that is not one
  // line). The loop must be run by one thread (an io_context): the client's state on it
  // (libcurl's, WinHTTP's) is made at its first request and ends with it.
  asio::awaitable<ClientAnswer> send(ClientRequest request);

  const ClientOptions& options() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// One request that blocks the calling thread: for worker threads only.
ClientAnswer send_blocking(const ClientRequest& request, const ClientOptions& options);

// The reader of an answer too large to hold in memory.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, as the body of a 2xx answer begins: the length it announces, if any.
  virtual void begin(std::optional<std::uint64_t> announced_length) = 0;
  // Each piece of the body in order. A failure thrown here ends the request and reaches
  // the caller as it is.
  virtual void write(std::string_view piece) = 0;
};

// One request that blocks the calling thread (worker threads only) and hands the body
// of its 2xx answer to `sink` as it arrives; options.max_answer_bytes bounds the body.
// Throws StatusError for an answer of another status (its body is not read),
// TransportError, and std::invalid_argument as send() does.
void fetch_to_sink(const ClientRequest& request, const ClientOptions& options, BodySink& sink);

}  // namespace ostrelo::http
