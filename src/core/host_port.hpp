// The "host:port" form of a network address, as a Host field, a CONNECT target and in
// messages. An IPv6 literal is put in brackets so that its colons stay apart from the
// port's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelo {

inline std::string host_port_text(std::string_view host, std::uint16_t port) {
  const bool ipv6_literal = host.find(':') != std::string_view::npos;
  std::string text;
  if (ipv6_literal) text += '[';
  text += host;
  if (ipv6_literal) text += ']';
  return text + ":" + std::to_string(port);
}

}  // namespace ostrelo
