#include "platform/proxy.hpp"

#include <map>

#include <gtest/gtest.h>

namespace ostrelo::platform {
namespace {

struct ParseCase {
  std::string name;
  std::string text;
  std::optional<ProxyAddress> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

ProxyAddress address(std::string scheme, std::string host, std::uint16_t port,
                     std::string user = {}, std::string password = {}) {
  return ProxyAddress{std::move(scheme), std::move(host), port, std::move(user), std::move(password)};
}

class ParseProxy : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseProxy, ReadsTheAddressOrRefusesIt) {
  const auto parsed = parse_proxy_address(GetParam().text);
  ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value());
  if (!parsed) return;
  const auto& expected = *GetParam().expected;
  EXPECT_EQ(parsed->scheme, expected.scheme);
  EXPECT_EQ(parsed->host, expected.host);
  EXPECT_EQ(parsed->port, expected.port);
  EXPECT_EQ(parsed->user, expected.user);
  EXPECT_EQ(parsed->password, expected.password);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseProxy,
    testing::Values(
        ParseCase{"with_scheme", "http://proxy.corp:3128", address("http", "proxy.corp", 3128)},
        ParseCase{"trailing_slash", "http://10.0.0.1:8080/", address("http", "10.0.0.1", 8080)},
        ParseCase{"bare_host_port", "proxy.corp:3128", address("http", "proxy.corp", 3128)},
        ParseCase{"no_port_http", "http://proxy.corp", address("http", "proxy.corp", 80)},
        ParseCase{"scheme_case", "HTTP://Proxy:1", address("http", "Proxy", 1)},
        ParseCase{"surrounding_blanks", "  http://p:9 \n", address("http", "p", 9)},
        ParseCase{"credentials_decoded", "http://us%40er:p%3Ass@p:3128",
                  address("http", "p", 3128, "us@er", "p:ss")},
        ParseCase{"user_only", "http://user@p:3128", address("http", "p", 3128, "user")},
        ParseCase{"ipv6", "http://[::1]:3128", address("http", "::1", 3128)},
        ParseCase{"socks_default_port", "socks5://p", address("socks5", "p", 1080)},
        ParseCase{"empty", "", std::nullopt},
        ParseCase{"port_zero", "http://p:0", std::nullopt},
        ParseCase{"port_too_big", "http://p:65536", std::nullopt},
        ParseCase{"port_not_number", "http://p:80x", std::nullopt},
        ParseCase{"empty_port", "http://p:", std::nullopt},
        ParseCase{"path", "http://p:80/path", std::nullopt},
        ParseCase{"bad_host", "http://pro xy:80", std::nullopt},
        ParseCase{"unclosed_ipv6", "http://[::1:80", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ProxyAddress, DisplayLeavesOutCredentials) {
  const auto parsed = parse_proxy_address("http://user:secret@proxy.corp:3128");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->display(), "http://proxy.corp:3128");
  EXPECT_TRUE(parsed->has_credentials());
  EXPECT_EQ(address("http", "::1", 8080).authority(), "[::1]:8080");
}

struct DetectCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::optional<std::string> expected_display;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class DetectProxy : public testing::TestWithParam<DetectCase> {};

TEST_P(DetectProxy, TakesTheFirstVariableThatHoldsAnAddress) {
  const auto& env = GetParam().env;
  const auto found = detect_system_proxy([&](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_EQ(found.has_value(), GetParam().expected_display.has_value());
  if (found) {
    EXPECT_EQ(found->display(), *GetParam().expected_display);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DetectProxy,
    testing::Values(
        DetectCase{"none", {}, std::nullopt},
        DetectCase{"https_lower_first",
                   {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}, {"http_proxy", "http://c:3"}},
                   "http://a:1"},
        DetectCase{"https_upper", {{"HTTPS_PROXY", "b:2"}, {"http_proxy", "http://c:3"}}, "http://b:2"},
        DetectCase{"https_before_http", {{"http_proxy", "http://c:3"}, {"HTTPS_PROXY", "http://b:2"}},
                   "http://b:2"},
        DetectCase{"http_when_no_https", {{"HTTP_PROXY", "http://d:4"}}, "http://d:4"},
        DetectCase{"empty_is_unset", {{"https_proxy", ""}, {"http_proxy", "http://c:3"}}, "http://c:3"},
        DetectCase{"unreadable_is_skipped", {{"https_proxy", "http://p:xx"}, {"http_proxy", "c:3"}},
                   "http://c:3"}),
    [](const auto& info) { return info.param.name; });

TEST(DetectProxy, AFailingReaderMeansNoProxy) {
  EXPECT_FALSE(detect_system_proxy([](std::string_view) -> std::optional<std::string> {
    throw std::runtime_error("registry unavailable");
  }));
}

struct InternetSettingsCase {
  std::string name;
  std::string proxy_server;
  std::optional<std::string> expected_display;
};

void PrintTo(const InternetSettingsCase& c, std::ostream* os) { *os << c.name; }

class InternetSettingsProxy : public testing::TestWithParam<InternetSettingsCase> {};

TEST_P(InternetSettingsProxy, TakesTheHttpsEntryThenHttpThenSocks) {
  const auto found = proxy_from_internet_settings(GetParam().proxy_server);
  ASSERT_EQ(found.has_value(), GetParam().expected_display.has_value());
  if (found) {
    EXPECT_EQ(found->display(), *GetParam().expected_display);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InternetSettingsProxy,
    testing::Values(
        InternetSettingsCase{"one_for_all", "proxy.corp:8080", "http://proxy.corp:8080"},
        InternetSettingsCase{"https_entry", "http=h1:80;https=h2:443;ftp=h3:21", "http://h2:443"},
        InternetSettingsCase{"http_entry", "ftp=h3:21; http=h1:3128", "http://h1:3128"},
        InternetSettingsCase{"entry_with_scheme", "https=https://h2:8443", "https://h2:8443"},
        InternetSettingsCase{"socks_entry_is_socks4", "socks=s:1080", "socks4://s:1080"},
        InternetSettingsCase{"https_before_socks", "socks=s:1080;https=h2:443", "http://h2:443"},
        InternetSettingsCase{"only_ftp", "ftp=h3:21", std::nullopt},
        InternetSettingsCase{"empty", "  ", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(DetectProxy, InternetSettingsOnlyWhenTheEnvironmentNamesNone) {
  const auto settings = [] { return std::optional<std::string>("http=settings:8080"); };
  const auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "http_proxy") return "http://env:3128";
    return std::nullopt;
  };
  EXPECT_EQ(detect_system_proxy(no_env, settings)->display(), "http://settings:8080");
  EXPECT_EQ(detect_system_proxy(env, settings)->display(), "http://env:3128");
  EXPECT_FALSE(detect_system_proxy(no_env, [] { return std::optional<std::string>(); }));
}

TEST(LoopbackHost, OnlyThisMachinesOwnNames) {
  for (const char* host : {"localhost", "LOCALHOST", "voice.localhost", "127.localhost", "127.0.0.1", "127.1.2.3",
                           "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"speech.platform.bing.com", "127.0.0.1.example.com", "128.0.0.1",
                           "127.0.0", "127.0.0.1.", "127.0.0.256", "10.0.0.1", "::2", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace ostrelo::platform
