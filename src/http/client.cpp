/*
 * Turns bad requests and failed answers into exceptions, whose messages show the address in the
 * form made by address_for_messages(), without query, user name or password.
 * detail::check_request() refuses a request before anything is sent, while answer_too_large() and
 * transport_failure() only build their errors and leave the throwing to the caller.
 * require_success() is a separate step, so an answer of any status can be passed on until this
 * check is asked for.
 */
#include "http/client.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/unicode.hpp"
#include "http/client_detail.hpp"

namespace ostrelo::http {

StatusError::StatusError(unsigned status, std::string_view url)
    : std::runtime_error(fmt::format("HTTP status {} from {}", status, address_for_messages(url))),
      status_(status) {}

std::string address_for_messages(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  // Text that does not parse is not echoed, since its private parts could not be told apart.
  if (!parsed) return "the address given";
  std::string text = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
  return text + std::string(parsed->encoded_path());
}

void require_success(const ClientAnswer& answer, std::string_view url) {
  if (!answer.success()) throw StatusError(answer.status, url);
}

namespace detail {

bool is_https(std::string_view url) { return unicode::ascii_lower(url.substr(0, 8)) == "https://"; }

void check_request(const ClientRequest& request) {
  if (!is_https(request.url) && unicode::ascii_lower(request.url.substr(0, 7)) != "http://") {
    throw std::invalid_argument("not an http:// or https:// address: " + address_for_messages(request.url));
  }
  if (request.method != "GET" && request.method != "POST") {
    throw std::invalid_argument("unsupported method " + request.method);
  }
  // A line break would end the header and let the rest pass for headers of its own.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument("a request header that is not one line: " + name);
    }
  }
}

TransportError answer_too_large(std::string_view url, std::size_t max_answer_bytes) {
  return TransportError(
      fmt::format("the answer of {} is larger than {} bytes", address_for_messages(url), max_answer_bytes));
}

TransportError transport_failure(std::string_view reason, std::string_view url) {
  return TransportError(fmt::format("{} ({})", reason, address_for_messages(url)));
}

}  // namespace detail
}  // namespace ostrelo::http
