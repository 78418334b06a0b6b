/*
 * Judges raw header text: which transfer coding a request uses, and whether its Host is this
 * machine. The Transfer-Encoding fields are flattened into one list of lower-case names, so a list
 * spread over several fields is judged like the same list in one, and order and count then settle
 * the verdict. The Host check splits off the port by syntax and leaves the loopback question to
 * platform::is_loopback_host.
 */
#include "http/framing.hpp"

#include <algorithm>
#include <string>

#include "core/unicode.hpp"
#include "platform/proxy.hpp"

namespace ostrelo::http {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The codings of all fields, lower case, in order; empty list elements are skipped as
// HTTP allows.
std::vector<std::string> codings_of(const std::vector<std::string_view>& field_values) {
  std::vector<std::string> codings;
  for (std::string_view value : field_values) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      // A coding may carry parameters ("gzip;q=1"); its name is what counts.
      std::string_view element = trimmed(value.substr(0, comma));
      element = trimmed(element.substr(0, element.find(';')));
      if (!element.empty()) codings.push_back(unicode::ascii_lower(element));
      // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and
      // the same element would be read again.
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

TransferCoding judge_transfer_codings(const std::vector<std::string_view>& field_values) {
  if (field_values.empty()) return TransferCoding::none;
  const std::vector<std::string> codings = codings_of(field_values);
  if (codings.empty()) return TransferCoding::malformed;
  const auto chunked_count = std::count(codings.begin(), codings.end(), "chunked");
  // Order matters: "gzip, chunked" passes here and is not_implemented below, while "chunked, gzip"
  // and "chunked, chunked" are malformed.
  if (chunked_count > 1 || (chunked_count == 1 && codings.back() != "chunked")) {
    return TransferCoding::malformed;
  }
  if (codings.size() > 1 || codings.back() != "chunked") return TransferCoding::not_implemented;
  return TransferCoding::chunked;
}

bool names_loopback_host(std::string_view host_field) {
  std::string_view host = host_field;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!all_digits(port)) return false;
    }
    // The brackets stay on the host passed on: "[::1]:8080" is looked up as "[::1]".
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon turns a bare "::1" into host ":" and port "1"; the colon left in
    // the host gives it away. "localhost:" fails too, as its port has no digits.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // An IPv6 address without brackets is no Host field.
    if (!all_digits(port) || host.find(':') != std::string_view::npos) return false;
  }
  return !host.empty() && platform::is_loopback_host(host);
}

}  // namespace ostrelo::http
