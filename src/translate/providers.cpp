#include "translate/providers.hpp"

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/port_setting.hpp"
#include "http/probe.hpp"
#include "translate/provider_protocol.hpp"

namespace ostrelo::translate {
namespace {

constexpr std::chrono::seconds kLocalProbeTimeout{2};
constexpr std::chrono::seconds kLocalRequestTimeout{300};

std::int64_t unix_milliseconds(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// The local translation server is on this machine: no proxy, no User-Agent, and no
// time limit but the whole request's, since a model may think long before it answers.
http::ClientOptions local_server_options() {
  http::ClientOptions options;
  options.connect_timeout = kLocalRequestTimeout;
  options.stall_timeout = std::chrono::milliseconds(0);
  options.total_timeout = kLocalRequestTimeout;
  return options;
}

}  // namespace

http::ClientOptions provider_client_options(std::optional<platform::ProxyAddress> proxy) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(6);
  options.stall_timeout = std::chrono::seconds(6);
  // A service that sends a byte now and then would otherwise hold a line without end.
  options.total_timeout = std::chrono::seconds(30);
  options.user_agent = std::string(kProviderUserAgent);
  if (proxy && http::proxy_supported(*proxy)) options.proxy = std::move(proxy);
  return options;
}

OnlineProviders::OnlineProviders(const Config& config, std::shared_ptr<http::HttpClient> client,
                                 WallClock clock)
    : config_(config),
      client_(std::move(client)),
      clock_(std::move(clock)),
      local_mt_port_(port_setting(config, "hy_mt_port", kDefaultLocalMtPort)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

asio::awaitable<bool> OnlineProviders::local_mt_running() {
  auto probe = [port = local_mt_port_] {
    return http::http_get_status("127.0.0.1", port, "/health", kLocalProbeTimeout) == 200u;
  };
  co_return co_await run_blocking(std::move(probe));
}

// Not a coroutine itself: it picks the adapter, whose request is made (and may be
// refused, for a target outside a table) before anything is awaited.
asio::awaitable<std::string> OnlineProviders::translate(std::string_view provider, std::string text,
                                                        std::string target, std::string source) {
  if (provider == kLocalMt) return translate_local_mt(local_mt_port_, std::move(text), std::move(target));
  const ProviderSettings settings = ProviderSettings::read(config_);
  if (provider == kDeepl) return fetch(deepl_request(settings, text, target), read_deepl_answer);
  if (provider == kBaidu) {
    return fetch(baidu_request(settings, text, target, source, unix_milliseconds(clock_())),
                 read_baidu_answer);
  }
  if (provider == kGoogleClients5) {
    return fetch(google_request(settings.google_clients5_url, "dict-chrome-ex", text, target, source),
                 read_google_answer);
  }
  if (provider == kGoogleGtx) {
    return fetch(google_request(settings.google_gtx_url, "gtx", text, target, source), read_google_answer);
  }
  if (provider == kMyMemory) {
    return fetch(mymemory_request(settings.mymemory_url, text, target, source), read_mymemory_answer);
  }
  throw std::invalid_argument(fmt::format("unknown translation provider {}", provider));
}

// Sends the request and reads the body of a 2xx answer.
asio::awaitable<std::string> OnlineProviders::fetch(http::ClientRequest request, AnswerReader read) {
  const std::string url = request.url;
  const http::ClientAnswer answer = co_await client_->send(std::move(request));
  http::require_success(answer, url);
  co_return read(answer.body);
}

asio::awaitable<std::string> OnlineProviders::translate_local_mt(std::uint16_t port, std::string text,
                                                                 std::string target) {
  auto request = [port, text = std::move(text), target = std::move(target)] {
    const http::ClientRequest sent = local_mt_request(port, text, target);
    const http::ClientAnswer answer = http::send_blocking(sent, local_server_options());
    http::require_success(answer, sent.url);
    return read_local_mt_answer(answer.body);
  };
  co_return co_await run_blocking(std::move(request));
}

}  // namespace ostrelo::translate
