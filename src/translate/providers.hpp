// The six translation providers as the translation engine calls them, and the health
// probe of the local translation server. Each call translates one line and ends in one
// of three ways: a translation, "" (the provider had nothing to offer), or a failure
// thrown with the message the engine logs and passes on. Providers never retry, cache
// or log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "http/client.hpp"

namespace ostrelo::translate {

namespace asio = boost::asio;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Providers {
 public:
  virtual ~Providers() = default;

  // Whether the local translation server answers its health check now. Never throws.
  virtual asio::awaitable<bool> local_mt_running() = 0;

  // `text` is trimmed and not empty; `target` is normalised (never empty or "auto");
  // `source` is the caller's, unchanged. The local provider ignores it.
  virtual asio::awaitable<std::string> translate(std::string_view provider, std::string text,
                                                 std::string target, std::string source) = 0;
};

// The User-Agent of every request to an outside provider.
inline constexpr std::string_view kProviderUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";

// The providers over HTTP: the outside services through one shared client on the event
// loop, the local translation server by blocking requests on the worker pool. The local
// server is reached at 127.0.0.1 on the port of hy_mt_port (default 8791), read once
// here as the engine manager reads it; the other settings are read at every call.
class OnlineProviders final : public Providers {
 public:
  // `clock` gives Baidu's salt; the system clock when empty.
  OnlineProviders(const Config& config, std::shared_ptr<http::HttpClient> client, WallClock clock = {});

  asio::awaitable<bool> local_mt_running() override;
  asio::awaitable<std::string> translate(std::string_view provider, std::string text, std::string target,
                                         std::string source) override;

 private:
  using AnswerReader = std::string (*)(std::string_view body);

  asio::awaitable<std::string> fetch(http::ClientRequest request, AnswerReader read);
  asio::awaitable<std::string> translate_local_mt(std::uint16_t port, std::string text, std::string target);

  const Config& config_;
  std::shared_ptr<http::HttpClient> client_;
  WallClock clock_;
  std::uint16_t local_mt_port_;
};

// The provider client's settings: 6 seconds to connect and 6 without a byte moving,
// 30 for a whole request, the User-Agent and the given proxy (one the client cannot use
// is left out).
http::ClientOptions provider_client_options(std::optional<platform::ProxyAddress> proxy);

}  // namespace ostrelo::translate
