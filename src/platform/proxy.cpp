/*
 * Turns proxy settings written as text into a ProxyAddress, and tells which hosts are the machine
 * itself. detect_system_proxy() tries the environment variables first and the settings reader
 * last; both paths end in parse_proxy_address(), the second by way of
 * proxy_from_internet_settings(), which picks one entry from a list by scheme. Text that does not
 * parse yields nothing rather than an error, so a search can move on to its next candidate. No
 * state is kept between calls, and is_loopback_host() works apart from the rest.
 */
#include "platform/proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>

#include "core/host_port.hpp"
#include "core/unicode.hpp"
#include "platform/platform.hpp"

namespace ostrelo::platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it stays as it stands, so "50%" and "%zz" come out unchanged,
// while "p%40ss" gives "p@ss" (4 * 16 + 0 = 64).
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 1080;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars() stops at the first character that is no digit, so the end check is what refuses
  // "80x". A number too large for unsigned comes back as an error, and the range check refuses 0
  // and 65536.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_plain_host_char(char c) {
  // The cast keeps a byte above 127 from reaching isalnum() as a negative number, which would be
  // undefined behaviour.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Splits "host[:port]" or "[v6][:port]" into the address and the port text.
bool split_host_port(std::string_view text, std::string& host, std::string_view& port) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:8080" leaves ":8080" here, while "[::1]x" is
    // refused.
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  // Without a colon, substr(0, npos) takes the whole text as the host. IPv6 without brackets fails
  // below: "::1" splits into host ":" and port "1", and ":" is no plain host character.
  const auto colon = text.rfind(':');
  host = std::string(text.substr(0, colon));
  port = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (colon != std::string_view::npos && port.empty()) return false;
  return !host.empty() && std::all_of(host.begin(), host.end(), is_plain_host_char);
}

}  // namespace

std::string ProxyAddress::authority() const { return host_port_text(host, port); }

std::string ProxyAddress::display() const { return scheme + "://" + authority(); }

std::optional<ProxyAddress> parse_proxy_address(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  ProxyAddress address;
  address.scheme = "http";
  if (const auto separator = text.find("://"); separator != std::string_view::npos) {
    address.scheme = unicode::ascii_lower(text.substr(0, separator));
    if (address.scheme.empty()) return std::nullopt;
    text.remove_prefix(separator + 3);
  }
  while (text.ends_with('/')) text.remove_suffix(1);
  // Comes before percent-decoding, so a password with "/", "?" or "#" in it has to be written
  // encoded, as in "%2F".
  if (text.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  // The last "@" ends the credentials and the first ":" in them ends the user name:
  // "me:a:b@c@proxy:3128" gives user "me", password "a:b@c" and host "proxy".
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = text.substr(0, at);
    const auto colon = userinfo.find(':');
    address.user = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) address.password = percent_decode(userinfo.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  std::string_view port_text;
  if (!split_host_port(text, address.host, port_text)) return std::nullopt;
  if (port_text.empty()) {
    address.port = default_port(address.scheme);
  } else if (auto port = parse_port(port_text)) {
    address.port = *port;
  } else {
    return std::nullopt;
  }
  return address;
}

std::optional<ProxyAddress> proxy_from_internet_settings(std::string_view proxy_server) {
  const std::string_view text = unicode::trim(proxy_server);
  if (text.empty()) return std::nullopt;
  if (text.find_first_of("=;") == std::string_view::npos) return parse_proxy_address(text);
  // The values are views into the text behind `proxy_server`, which must outlive the map.
  // std::less<> lets find() take a string_view without building a string.
  std::map<std::string, std::string_view, std::less<>> by_scheme;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    // emplace() keeps the first entry when a scheme occurs twice.
    by_scheme.emplace(unicode::ascii_lower(unicode::trim(entry.substr(0, equals))),
                      unicode::trim(entry.substr(equals + 1)));
  }
  // The order here decides, not the order in the text: "http=a:80;https=b:8443" gives b:8443. An
  // entry that is empty or does not parse falls through to the next scheme.
  for (std::string_view scheme : {"https", "http"}) {
    const auto found = by_scheme.find(scheme);
    if (found == by_scheme.end() || found->second.empty()) continue;
    // An entry without a scheme of its own is an HTTP proxy, whatever it serves.
    if (auto address = parse_proxy_address(found->second)) return address;
  }
  if (const auto socks = by_scheme.find("socks"); socks != by_scheme.end()) {
    const std::string_view value = socks->second;
    if (value.find("://") != std::string_view::npos) return parse_proxy_address(value);
    // The prefix is needed because parse_proxy_address() takes a bare "host:port" for an HTTP
    // proxy; it also makes 1080 the default port.
    if (!value.empty()) return parse_proxy_address("socks4://" + std::string(value));
  }
  return std::nullopt;
}

std::optional<ProxyAddress> detect_system_proxy(const EnvReader& env,
                                                const SettingsReader& settings) {
  static constexpr std::array<std::string_view, 4> kNames = {"https_proxy", "HTTPS_PROXY",
                                                             "http_proxy", "HTTP_PROXY"};
  try {
    for (std::string_view name : kNames) {
      const auto value = env(name);
      if (!value || value->empty()) continue;
      if (auto address = parse_proxy_address(*value)) return address;
    }
    // The reader may be an empty std::function, as the default argument is, and calling that would
    // throw.
    if (!settings) return std::nullopt;
    if (const auto proxy_server = settings()) return proxy_from_internet_settings(*proxy_server);
  } catch (...) {
    // A proxy setting that cannot be read counts as none: the connection goes direct.
  }
  return std::nullopt;
}

std::optional<ProxyAddress> detect_system_proxy() {
  return detect_system_proxy([](std::string_view name) { return env(name); },
                             internet_settings_proxy_server);
}

namespace {

bool is_local_name(std::string_view host) {
  static constexpr std::string_view kLocalSuffix = ".localhost";
  return unicode::equals_ignoring_ascii_case(host, kLocalSuffix.substr(1)) ||
         (host.size() >= kLocalSuffix.size() &&
          unicode::equals_ignoring_ascii_case(host.substr(host.size() - kLocalSuffix.size()), kLocalSuffix));
}

// 127.a.b.c with three more numbers.
bool is_loopback_ipv4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int numbers = 0;
  std::string_view rest = host.substr(4);
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto part = rest.substr(0, dot);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value > 255) {
      return false;
    }
    ++numbers;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) return false;
  }
  return numbers == 3;
}

}  // namespace

// The address the service is reached at (127.0.0.1) is checked first: every request's
// Host field comes here.
bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return is_loopback_ipv4(host) || is_local_name(host) || host == "::1";
}

}  // namespace ostrelo::platform
