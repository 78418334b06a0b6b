/*
 * Checks how the stored settings become the limits and timeouts of the HTTP server. Each of these
 * tests creates a temporary data directory before its Config, so that the directory is destroyed
 * last, then sets keys and asks app::server_options for a new result. The shared rule is that a
 * usable value is taken over and an unusable one gives the default without an error. The last test
 * turns to the platform layer and its choice about reusing a listening address.
 */
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "platform/platform.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace std::chrono_literals;

struct OptionsCase {
  const char* name;
  Json settings;
  std::uint64_t body_limit;
  // Expected times are kept in milliseconds so that fractions of a second compare exactly; whole
  // seconds in the rows convert without loss.
  std::chrono::milliseconds header_timeout;
  std::chrono::milliseconds idle_timeout;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class ServerOptionsFromSettings : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ServerOptionsFromSettings, TakeUsableValuesAndKeepTheDefaultsOtherwise) {
  testing_support::TempDataDir data;
  Config config;
  // An empty object sets nothing, so the row "none" sees the defaults of an untouched Config.
  for (const auto& [key, value] : GetParam().settings.items()) config.set(key, value);
  const http::ServerOptions options = app::server_options(config);
  EXPECT_EQ(options.body_limit, GetParam().body_limit);
  EXPECT_EQ(options.header_timeout, GetParam().header_timeout);
  EXPECT_EQ(options.idle_timeout, GetParam().idle_timeout);
}

constexpr std::uint64_t kDefaultBody = 16ull * 1024 * 1024;

// A timeout of 2.5 seconds becomes 2500 ms, but a body limit of 1.5 bytes is refused and not
// rounded. Zero does not mean "no limit"; it gives the default. 1e17 seconds would be 1e20 ms,
// more than a signed 64-bit count can hold (about 9.2e18), so the value has to be checked before
// the conversion.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerOptionsFromSettings,
    ::testing::Values(
        OptionsCase{"none", Json::object(), kDefaultBody, 10s, 60s},
        OptionsCase{"set",
                    {{"http_max_body_bytes", 1024},
                     {"http_header_timeout_seconds", 2.5},
                     {"http_idle_timeout_seconds", 300}},
                    1024, 2500ms, 300s},
        OptionsCase{"zero_and_negative",
                    {{"http_max_body_bytes", 0},
                     {"http_header_timeout_seconds", 0},
                     {"http_idle_timeout_seconds", -1}},
                    kDefaultBody, 10s, 60s},
        OptionsCase{"wrong_types",
                    {{"http_max_body_bytes", 1.5},
                     {"http_header_timeout_seconds", "5"},
                     {"http_idle_timeout_seconds", nullptr}},
                    kDefaultBody, 10s, 60s},
        OptionsCase{"too_long_to_count_in_milliseconds",
                    {{"http_header_timeout_seconds", 1e300}, {"http_idle_timeout_seconds", 1e17}},
                    kDefaultBody, 10s, 60s}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the fixture's name here, because the rows of the table are reported under
// the "Table/" prefix and form a suite of their own.
TEST(ServerOptionsFromSettings, ConnectionAndPendingBodyLimits) {
  testing_support::TempDataDir data;
  Config config;
  EXPECT_EQ(app::server_options(config).max_connections, 512u);
  EXPECT_EQ(app::server_options(config).max_pending_body_bytes, 256ull * 1024 * 1024);
  config.set("http_max_connections", 64);
  config.set("http_max_pending_body_bytes", 1'000'000);
  EXPECT_EQ(app::server_options(config).max_connections, 64u);
  EXPECT_EQ(app::server_options(config).max_pending_body_bytes, 1'000'000u);
  // The unusable values replace usable ones, so the results must return to the built-in defaults
  // and not keep the earlier 64 and 1000000.
  config.set("http_max_connections", 0);
  config.set("http_max_pending_body_bytes", "many");
  EXPECT_EQ(app::server_options(config).max_connections, 512u);
  EXPECT_EQ(app::server_options(config).max_pending_body_bytes, 256ull * 1024 * 1024);
}

TEST(ServerOptionsFromSettings, BodyFloors) {
  testing_support::TempDataDir data;
  Config config;
  EXPECT_EQ(app::server_options(config).body_stall_timeout, 10s);
  EXPECT_EQ(app::server_options(config).body_min_bytes_per_second, 16u * 1024);
  config.set("http_body_stall_seconds", 0.5);
  config.set("http_body_min_bytes_per_second", 1000);
  EXPECT_EQ(app::server_options(config).body_stall_timeout, 500ms);
  EXPECT_EQ(app::server_options(config).body_min_bytes_per_second, 1000u);
  // Zero and negative numbers do not switch the floors off: both go back to 10 seconds and 16 KiB
  // per second.
  config.set("http_body_stall_seconds", 0);
  config.set("http_body_min_bytes_per_second", -5);
  EXPECT_EQ(app::server_options(config).body_stall_timeout, 10s);
  EXPECT_EQ(app::server_options(config).body_min_bytes_per_second, 16u * 1024);
}

struct HostCheckCase {
  const char* host;
  bool loopback_only;
};

class HostCheckFromSettings : public ::testing::TestWithParam<HostCheckCase> {};

// A service on a wildcard or network address can be reached under names it does not know
// beforehand, so the restriction to loopback names applies just to the three loopback spellings.
TEST_P(HostCheckFromSettings, OnlyALoopbackServiceChecksHostNames) {
  testing_support::TempDataDir data;
  Config config;
  config.set("host", GetParam().host);
  EXPECT_EQ(app::server_options(config).loopback_hosts_only, GetParam().loopback_only);
}

INSTANTIATE_TEST_SUITE_P(Table, HostCheckFromSettings,
                         ::testing::Values(HostCheckCase{"127.0.0.1", true},
                                           HostCheckCase{"localhost", true},
                                           HostCheckCase{"::1", true},
                                           HostCheckCase{"0.0.0.0", false},
                                           HostCheckCase{"::", false},
                                           HostCheckCase{"192.168.1.20", false}));

// A restarted service takes its port back at once; on Windows the option would instead
// let a second process take the port while the service holds it.
TEST(ListeningSocket, ReusesTheAddressEverywhereButOnWindows) {
  // The platform is an argument, so all three answers are checked on whichever system runs the
  // test.
  EXPECT_FALSE(platform::listener_reuses_address(platform::Os::windows));
  EXPECT_TRUE(platform::listener_reuses_address(platform::Os::macos));
  EXPECT_TRUE(platform::listener_reuses_address(platform::Os::other));
}

}  // namespace
}  // namespace ostrelo
