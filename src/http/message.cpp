/*
 * Looks up request headers and builds JSON answers, including the one an HttpError thrown by a
 * handler turns into.
 */
#include "http/message.hpp"

#include "core/json_text.hpp"

namespace ostrelo::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  // A request without a header source answers like one that lacks the field.
  if (headers == nullptr) return std::nullopt;
  return headers->find(name);
}

Response Response::json(const Json& value, unsigned status) {
  Response response;
  response.status = status;
  response.body = json_text::dump_compact(value);
  return response;
}

HttpError::HttpError(unsigned status, Json detail,
                     std::vector<std::pair<std::string, std::string>> headers)
    : std::runtime_error("HTTP " + std::to_string(status)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

Response HttpError::to_response() const {
  Json body = Json::object();
  body["detail"] = detail_;
  Response response = Response::json(body, status_);
  // Response::json sets no extra headers, so those given to the constructor are added here.
  response.headers = headers_;
  return response;
}

}  // namespace ostrelo::http
