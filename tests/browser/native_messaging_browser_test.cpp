// The real browsers find the service through what its registration writes, and nothing
// else: a fresh home, the service registers the test extension's id through its endpoint
// and stops, then headless Chromium or Firefox ESR starts with an unpacked test extension
// that calls sendNativeMessage("com.ostrelo.service"). The browser starts the service
// through the manifest it finds, the extension gets {"status": "started"}, waits for
// "/health" and reports both to a loopback fake of the test.
//
// Only a browser can say whether a manifest is accepted (Firefox refuses a member it
// does not know). These tests run only inside a network namespace with nothing but
// loopback (tests/browser/in_network_namespace.sh, as CTest runs them), and the browsers'
// own update, telemetry and safe-browsing traffic is switched off besides.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "child_process.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "fake_http_service.hpp"
#include "http/probe.hpp"
#include "platform/processes.hpp"
#include "service_processes.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// A browser starts, loads the extension and starts the service well within this, even
// under the sanitizers on two cores; it only guards against a hang.
constexpr auto kReportLimit = 90s;

// The public key of the Chromium test extension (an RSA key made for this test, whose
// private half nobody needs): it fixes the extension's id, which the test registers
// before the browser runs.
constexpr std::string_view kChromiumExtensionKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAuqE9QTqKdC/03/vlemJG9n0861fefqMdqdzDsttfN30CbWnf+L+"
    "peHI1y6J9yc1bH0hVvsZ5zdDwY6UHIJg4jY88+wGqf7coKT0gtp49N8RhEr95s9zN0Dqvp8EK3uIe2K7UhTrJpjakqTa1k"
    "lx5c5azahJ4gb6GQsf5kmyweYzKujxY0IbQi6N/yJdCkfVDE5z2tk93CMyYoiaeWDaLXrmwf8PwkTVuepusWkE4ldqgSty"
    "UBKkiIyEcO9aLg89n3iQOZgRaBL3T5AjX/V0rgimUmrpbelIXDDGXIHZ1j23y3eCvYbp+OBpncLrNJ9WuSnQls1uIeJ+avr"
    "N3REeNAQIDAQAB";
const std::string kFirefoxExtensionId = "probe@example.org";

// Chromium's id of an extension with this key: the first 16 bytes of the SHA-256 of the
// key's bytes, each hexadecimal digit written as a letter from "a" to "p".
std::string chromium_extension_id(std::string_view key_base64) {
  std::string id;
  for (const char digit : digest::to_hex(digest::sha256(base64::decode(key_base64)).substr(0, 16))) {
    const int value = digit <= '9' ? digit - '0' : digit - 'a' + 10;
    id += static_cast<char>('a' + value);
  }
  return id;
}

// Whether this process runs where only loopback exists and is up: the links of its
// network namespace, as /proc/net/dev lists them, and the flags of "lo".
bool only_loopback() {
  std::ifstream table("/proc/net/dev");
  std::vector<std::string> links;
  std::string line;
  while (std::getline(table, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    const std::size_t start = line.find_first_not_of(' ');
    links.push_back(line.substr(start, colon - start));
  }
  if (links != std::vector<std::string>{"lo"}) return false;
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (probe < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  const bool up = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
  ::close(probe);
  return up;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A zip archive of the files, stored without compression: what Firefox installs as an
// add-on (.xpi).
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string archive;
  std::string directory;
  constexpr std::uint32_t kDate = 0x21;  // 1980-01-01
  for (const auto& [name, content] : files) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    const auto size = static_cast<std::uint32_t>(content.size());
    const auto offset = static_cast<std::uint32_t>(archive.size());
    std::string common;
    put_le(common, 20, 2);  // version needed
    put_le(common, 0, 2);   // flags
    put_le(common, 0, 2);   // stored
    put_le(common, 0, 2);   // time
    put_le(common, kDate, 2);
    put_le(common, crc, 4);
    put_le(common, size, 4);
    put_le(common, size, 4);
    put_le(common, static_cast<std::uint32_t>(name.size()), 2);
    put_le(common, 0, 2);  // extra field length
    put_le(archive, 0x04034b50, 4);
    archive += common + name + content;
    put_le(directory, 0x02014b50, 4);
    put_le(directory, 20, 2);  // version made by
    directory += common;
    put_le(directory, 0, 2);  // comment length
    put_le(directory, 0, 2);  // disk
    put_le(directory, 0, 2);  // internal attributes
    put_le(directory, 0, 4);  // external attributes
    put_le(directory, offset, 4);
    directory += name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  put_le(archive, 0x06054b50, 4);
  put_le(archive, 0, 2);
  put_le(archive, 0, 2);
  put_le(archive, static_cast<std::uint32_t>(files.size()), 2);
  put_le(archive, static_cast<std::uint32_t>(files.size()), 2);
  put_le(archive, static_cast<std::uint32_t>(directory.size()), 4);
  put_le(archive, directory_offset, 4);
  put_le(archive, 0, 2);
  return archive;
}

// The extension's background script: the native message, then "/health" of the service
// until it answers (the browser started it just now), then one report to the test.
std::string background_script(std::uint16_t service_port, std::uint16_t report_port) {
  return R"(const api = typeof browser !== "undefined" ? browser : chrome;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function probe() {
  const report = {};
  try {
    report.native = await api.runtime.sendNativeMessage("com.ostrelo.service", {type: "ping"});
  } catch (failure) {
    report.native_error = String(failure && failure.message || failure);
  }
  for (let attempt = 0; report.native && !report.health && attempt < 150; ++attempt) {
    try {
      const answer = await fetch("http://127.0.0.1:)" +
         std::to_string(service_port) + R"(/health");
      if (answer.ok) report.health = await answer.json();
    } catch (failure) {
      report.health_error = String(failure);
    }
    if (!report.health) await pause(200);
  }
  await fetch("http://127.0.0.1:)" +
         std::to_string(report_port) + R"(/report", {method: "POST", body: JSON.stringify(report)});
}
probe();
)";
}

// A fresh home, a data folder whose config.json names a free port, an installation of
// the executables and the fake the extension reports to.
class BrowserNativeMessaging : public testing::Test {
 protected:
  void SetUp() override {
    if (!only_loopback()) {
      skip_or_fail("not inside a network namespace with only loopback: run through "
                   "tests/browser/in_network_namespace.sh, as CTest does");
      return;
    }
    data.write_config(Json{{"port", port}});
    report.on("/report", [](const RecordedRequest&) { return ScriptedAnswer::json("{}"); });
  }

  void skip_or_fail(const std::string& why) {
    if (std::getenv("OSTRELO_REQUIRE_BROWSERS") != nullptr) {
      FAIL() << why;
    } else {
      GTEST_SKIP() << why;
    }
  }

  std::optional<std::string> browser(const std::string& name) {
    const std::optional<fs::path> found = platform::find_program(name);
    if (!found) {
      skip_or_fail(name + " is not installed (scripts/install-deps.sh browsers)");
      return std::nullopt;
    }
    return found->string();
  }

  bool service_answers() const {
    return http::http_get_status("127.0.0.1", port, "/health", 2s) == 200u;
  }

  // The service as installed: its daemon registers the id as the extension would, then
  // stops, so that the browser has to start it.
  Json register_and_stop(const std::string& extension_id) {
    ChildProcess daemon(installation.service(), {"--daemon"}, std::string());
    EXPECT_TRUE(eventually([&] { return service_answers(); }, kProcessDeadline));
    const HttpAnswer answer = http_request(port, "POST", "/api/v1/native-host/register",
                                           Json{{"extension_id", extension_id}}.dump());
    EXPECT_EQ(http_request(port, "POST", "/api/v1/shutdown").status, 200u);
    EXPECT_TRUE(daemon.finish(kProcessDeadline).exited);
    return answer.json();
  }

  // The extension's report, once it has come.
  std::optional<Json> extension_report() const {
    std::optional<Json> found;
    eventually(
        [&] {
          for (const auto& request : report.requests()) {
            if (request.path == "/report") found = Json::parse(request.body);
          }
          return found.has_value();
        },
        kReportLimit);
    return found;
  }

  // The browser's start of the service worked: the extension got the native host's
  // answer, reached the service it started, and that service runs for this test.
  void expect_started_by_the_browser(ChildProcess& browser_process) {
    const std::optional<Json> got = extension_report();
    ASSERT_TRUE(got) << "no report from the extension; the browser said:\n"
                     << browser_process.finish(5s).err;
    EXPECT_EQ(got->value("native", Json()), (Json{{"status", "started"}})) << got->dump();
    EXPECT_EQ(got->value("health", Json::object()).value("status", ""), "ok") << got->dump();
    EXPECT_EQ(service_daemons(data.root()).size(), 1u);
  }

  fs::path root() const { return data.root(); }

  TempDataDir data;
  std::uint16_t port = free_port();
  FakeHttpService report;
  DaemonReaper reaper{data.root()};
  Installation installation{data.root()};
};

TEST_F(BrowserNativeMessaging, ChromiumStartsTheServiceThroughItsManifestCopy) {
  const auto chromium = browser("chromium");
  if (!chromium) return;
  const std::string id = chromium_extension_id(kChromiumExtensionKey);
  // A Chromium that has run: its folder exists, and the registration copies its manifest there.
  const fs::path profile = data.config_home() / "chromium";
  write_text(profile / "Default" / "Preferences",
             R"({"safebrowsing": {"enabled": false}, "browser": {"check_default_browser": false},)"
             R"( "signin": {"allowed": false}})");
  const Json registered = register_and_stop(id);
  ASSERT_EQ(registered["registry"],
            Json::array({"OK: " + (profile / "NativeMessagingHosts" / "com.ostrelo.service.json").string()}))
      << registered.dump();

  const fs::path extension = root() / "chromium-extension";
  write_text(extension / "manifest.json",
             Json{{"manifest_version", 3},
                  {"name", "Ostrelo probe"},
                  {"version", "1.0"},
                  {"key", kChromiumExtensionKey},
                  {"permissions", {"nativeMessaging"}},
                  {"host_permissions", {"http://127.0.0.1/*"}},
                  {"background", {{"service_worker", "background.js"}}}}
                 .dump());
  write_text(extension / "background.js", background_script(port, report.port()));

  std::vector<std::string> arguments = {
      "--headless", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
      "--user-data-dir=" + profile.string(), "--load-extension=" + extension.string(),
      "--disable-features=DisableLoadExtensionCommandLineSwitch",
      // No traffic of the browser's own: updates, metrics, sync, safe browsing lists.
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--no-pings",
      "--metrics-recording-only", "--safebrowsing-disable-auto-update"};
  // Its sandbox refuses to run as root (CI), and only there is it switched off.
  if (::geteuid() == 0) arguments.push_back("--no-sandbox");
  arguments.push_back("about:blank");
  ChildProcess browser_process(*chromium, arguments, std::nullopt);
  expect_started_by_the_browser(browser_process);
}

// What keeps Firefox from reaching outside (were there a network) and lets it install an
// unsigned add-on from the profile.
const char* const kFirefoxPreferences[] = {
    R"("xpinstall.signatures.required", false)",
    R"("extensions.autoDisableScopes", 0)",
    R"("extensions.enabledScopes", 15)",
    R"("extensions.update.enabled", false)",
    R"("extensions.getAddons.cache.enabled", false)",
    R"("extensions.blocklist.enabled", false)",
    R"("app.update.auto", false)",
    R"("app.update.enabled", false)",
    R"("app.normandy.enabled", false)",
    R"("browser.safebrowsing.malware.enabled", false)",
    R"("browser.safebrowsing.phishing.enabled", false)",
    R"("browser.safebrowsing.downloads.enabled", false)",
    R"("browser.safebrowsing.blockedURIs.enabled", false)",
    R"("datareporting.policy.dataSubmissionEnabled", false)",
    R"("datareporting.healthreport.uploadEnabled", false)",
    R"("toolkit.telemetry.enabled", false)",
    R"("toolkit.telemetry.unified", false)",
    R"("toolkit.telemetry.archive.enabled", false)",
    R"("network.captive-portal-service.enabled", false)",
    R"("network.connectivity-service.enabled", false)",
    R"("network.dns.disablePrefetch", true)",
    R"("network.prefetch-next", false)",
    R"("browser.shell.checkDefaultBrowser", false)",
    R"("browser.startup.homepage_override.mstone", "ignore")",
    R"("browser.startup.page", 0)",
    R"("browser.newtabpage.enabled", false)",
};

TEST_F(BrowserNativeMessaging, FirefoxStartsTheServiceThroughItsOwnManifest) {
  const auto firefox = browser("firefox-esr");
  if (!firefox) return;
  const Json registered = register_and_stop(kFirefoxExtensionId);
  const fs::path firefox_manifest =
      root() / "home" / ".mozilla" / "native-messaging-hosts" / "com.ostrelo.service.json";
  ASSERT_EQ(registered["registry"], Json::array({"OK: " + firefox_manifest.string()})) << registered.dump();

  const fs::path profile = root() / "firefox-profile";
  std::string preferences;
  for (const char* preference : kFirefoxPreferences) {
    preferences += "user_pref(" + std::string(preference) + ");\n";
  }
  write_text(profile / "user.js", preferences);
  const Json manifest = {{"manifest_version", 2},
                         {"name", "Ostrelo probe"},
                         {"version", "1.0"},
                         {"browser_specific_settings", {{"gecko", {{"id", kFirefoxExtensionId}}}}},
                         {"permissions", {"nativeMessaging", "http://127.0.0.1/*"}},
                         {"background", {{"scripts", {"background.js"}}}}};
  write_text(profile / "extensions" / (kFirefoxExtensionId + ".xpi"),
             stored_zip({{"manifest.json", manifest.dump()},
                         {"background.js", background_script(port, report.port())}}));

  ChildProcess browser_process(*firefox, {"--headless", "--no-remote", "--profile", profile.string(), "about:blank"},
                               std::nullopt);
  expect_started_by_the_browser(browser_process);
}

}  // namespace
}  // namespace ostrelo
