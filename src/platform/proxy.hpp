// The user's proxy, as outgoing connections to outside services need it: read from the
// environment's proxy variables, and on Windows from the user's Internet settings, when
// a client is created.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelo::platform {

struct ProxyAddress {
  std::string scheme;  // lower case: "http", "https", "socks5", ...
  std::string host;    // a name or an address; IPv6 without brackets
  std::uint16_t port = 0;
  std::string user;      // percent-decoded; empty when the address carries none
  std::string password;  // percent-decoded

  bool has_credentials() const { return !user.empty() || !password.empty(); }
  // "host:port", with brackets around an IPv6 address.
  std::string authority() const;
  // "scheme://host:port": the address without user name or password, fit for a log.
  std::string display() const;
};

// Reads "scheme://[user[:password]@]host[:port][/]" or "host:port" (scheme "http").
// Without a port: 80 for http, 443 for https, 1080 otherwise. Nothing for text that is
// not such an address.
std::optional<ProxyAddress> parse_proxy_address(std::string_view text);

using EnvReader = std::function<std::optional<std::string>(std::string_view)>;
using SettingsReader = std::function<std::optional<std::string>()>;

// The "ProxyServer" text of the user's Internet settings when "ProxyEnable" is on
// (Windows); nothing elsewhere, when the proxy is off or the settings cannot be read.
std::optional<std::string> internet_settings_proxy_server() noexcept;

// The proxy for HTTPS of a "ProxyServer" text: "host:port" for every scheme, or entries
// "scheme=address" separated by ";", of which "https" is taken, then "http", then
// "socks" (a SOCKS4 proxy, as the system means it). Nothing when none is usable.
std::optional<ProxyAddress> proxy_from_internet_settings(std::string_view proxy_server);

// The proxy for outgoing HTTPS connections: the first of https_proxy, HTTPS_PROXY,
// http_proxy and HTTP_PROXY that holds an address; when none does, the proxy of the
// Internet settings that `settings` reads. Never throws.
std::optional<ProxyAddress> detect_system_proxy(const EnvReader& env,
                                                const SettingsReader& settings = {});
// The same, from the environment of the process and the user's Internet settings.
std::optional<ProxyAddress> detect_system_proxy();

// Names and addresses of this machine itself (localhost, 127.0.0.0/8, ::1), which are
// reached directly and never through a proxy.
bool is_loopback_host(std::string_view host);

}  // namespace ostrelo::platform
