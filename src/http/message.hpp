// Requests and answers as handlers see them: no socket and no Beast type in sight.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/arrival.hpp"
#include "core/json.hpp"
#include "core/json_parse.hpp"
#include "http/model.hpp"
#include "platform/sealed_bytes.hpp"

namespace ostrelo {
namespace asio = boost::asio;
}

namespace ostrelo::http {

// Read access to the request's header fields (names compare without case).
class HeaderSource {
 public:
  virtual ~HeaderSource() = default;
  virtual std::optional<std::string_view> find(std::string_view name) const = 0;
};

// A request stays where the server made it while it is handled: its validated body may
// hold views of `body`.
struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;
  std::string path;  // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string, std::less<>> path_params;
  std::string body;
  ValidatedBody body_model;  // the validated body, when the route declares a body model
  // Memory for the tree of a large body, and for the large values a handler reads or
  // builds for its answer, shared with the other requests being received and read: set
  // by the server; none for a request made elsewhere. Held until the request is answered.
  json_parse::MemoryBudget* body_budget = nullptr;
  Json query_model;  // the validated query parameters, when the route declares them
  const HeaderSource* headers = nullptr;
  // The request's place in the order the server received requests (by their headers).
  Arrival arrival;

  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  // Names a text with static storage (a literal): answers only ever carry fixed types.
  std::string_view content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the bytes sent in place of `body`: held by a cache and shared with it, so
  // that a large cached answer leaves without a copy (where the platform can, not even
  // one into the socket).
  std::shared_ptr<const platform::SealedBytes> shared_body = nullptr;

  // The bytes of the body: the shared ones when there are, otherwise `body`.
  std::string_view payload() const { return shared_body ? shared_body->view() : std::string_view(body); }

  // A compact JSON answer.
  static Response json(const Json& value, unsigned status = 200);
};

// An answer with a status and {"detail": detail}, thrown from a handler.
class HttpError : public std::runtime_error {
 public:
  HttpError(unsigned status, Json detail,
            std::vector<std::pair<std::string, std::string>> headers = {});

  unsigned status() const { return status_; }
  const Json& detail() const { return detail_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  Response to_response() const;

 private:
  unsigned status_;
  Json detail_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

}  // namespace ostrelo::http
