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
  options.user_agent = std::string(kProviderUserAgent);
  if (proxy && http::proxy_supported(*proxy)) options.proxy = std::move(proxy);
  return options;
}

OnlineProviders::OnlineProviders(const Config& config, std::shared_ptr<http::HttpClient> client, WallClock clock)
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

asio::awaitable<std::string> OnlineProviders::translate(std::string_view provider, std::string text,
                                                        std::string target, std::string source) {
  if (provider == kLocalMt) co_return co_await translate_local_mt(local_mt_port_, text, target);
  const ProviderSettings settings = ProviderSettings::read(config_);
  http::ClientRequest request;
  if (provider == kDeepl) {
    request = deepl_request(settings, text, target);
    co_return read_deepl_answer(co_await fetch(std::move(request)));
  }
  if (provider == kBaidu) {
    request = baidu_request(settings, text, target, source, unix_milliseconds(clock_()));
    co_return read_baidu_answer(co_await fetch(std::move(request)));
  }
  if (provider == kGoogleClients5 || provider == kGoogleGtx) {
    const bool clients5 = provider == kGoogleClients5;
    request = google_request(clients5 ? settings.google_clients5_url : settings.google_gtx_url,
                             clients5 ? "dict-chrome-ex" : "gtx", text, target, source);
    co_return read_google_answer(co_await fetch(std::move(request)));
  }
  if (provider == kMyMemory) {
    request = mymemory_request(settings.mymemory_url, text, target, source);
    co_return read_mymemory_answer(co_await fetch(std::move(request)));
  }
  throw std::invalid_argument(fmt::format("unknown translation provider {}", provider));
}

// The body of a 2xx answer.
asio::awaitable<std::string> OnlineProviders::fetch(http::ClientRequest request) {
  const std::string url = request.url;
  http::ClientAnswer answer = co_await client_->send(std::move(request));
  http::require_success(answer, url);
  co_return std::move(answer.body);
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
