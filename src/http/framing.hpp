// Checks of a request's header that decide whether the server reads it at all: the
// transfer codings it can undo, and the Host that a page on another name could forge.
#pragma once

#include <string_view>
#include <vector>

namespace ostrelo::http {

enum class TransferCoding {
  none,             // no Transfer-Encoding: the length is Content-Length's, or none
  chunked,          // chunked alone, which the server reads
  not_implemented,  // a coding the server does not implement (gzip, identity, ...): 501
  malformed,        // chunked not last or given twice, or an empty list: 400
};

// The verdict on every Transfer-Encoding field of a request, in their order.
TransferCoding judge_transfer_codings(const std::vector<std::string_view>& field_values);

// Whether a Host field names this machine: localhost or a loopback address, with any
// port, IPv6 in brackets. A page whose own name merely resolves to 127.0.0.1 sends its
// name here, so a service that listens on loopback only refuses it.
bool names_loopback_host(std::string_view host_field);

}  // namespace ostrelo::http
