// What the platform builds of the outgoing HTTP client share: the checks of a request
// before it is sent and the texts of their failures, so that both fail alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace ostrelo::http::detail {

bool is_https(std::string_view url);

// Throws std::invalid_argument for an address that is not http:// or https://, for a
// method other than GET and POST, and for a header whose name or value holds a line
// break (or whose name is empty or holds a colon).
void check_request(const ClientRequest& request);

// The failure of an answer larger than the client takes.
TransportError answer_too_large(std::string_view url, std::size_t max_answer_bytes);

// The failure of a request that got no answer: "{reason} ({address for messages})".
TransportError transport_failure(std::string_view reason, std::string_view url);

}  // namespace ostrelo::http::detail
