/*
 * Checks how the service registers itself as a native messaging host, by running its executables
 * and reading the manifests, registry keys and log lines they leave. The parameterised part
 * prepares the manifest's place, starts the daemon or the console, and compares what start-up did
 * there. The lifecycle part registers extension ids over HTTP, stops the daemon, and then either
 * unregisters or starts a second installation over the same data folder. Registry checks run for
 * the Windows target only and go through an exported .reg file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

#include "child_process.hpp"
#include "native_host/manifest.hpp"
#include "service_processes.hpp"
#include "service_target.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using testing::HasSubstr;
using testing::Not;

constexpr auto kStartLimit = kProcessDeadline;
const std::string kPlaceholder(native_host::kPlaceholderId);

// Both executables come from the same installation; the daemon is the service executable run with
// --daemon.
enum class Runner { daemon, console };
// The state of the manifest's path before the start; manifest_blocked puts a folder there.
enum class Before { no_manifest, manifest_present, manifest_blocked };

struct StartUpCase {
  const char* name;
  Runner runner;
  Before before;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StartUpCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StartUpCase& c, std::ostream* os) { *os << c.name; }

// The daemon or the console entry started from an installation of its own, with or
// without a manifest beside it, or with a folder in the manifest's place so that it
// cannot be written (a read-only folder would not stop a test run as root).
class StartUpRegistration : public testing::TestWithParam<StartUpCase> {
 protected:
  void SetUp() override { data.write_config(Json{{"port", port}}); }

  std::string service_log() const { return read_text(data.data_dir() / "logs" / "service.log"); }
  // The manifest's path in the form the service itself writes, for comparison with log lines and
  // registry values. File access in the tests uses installation.manifest() instead.
  std::string manifest() const { return service_path_text(installation.manifest()); }

  // The reaper and the installation are built from data.root(), so this comes first; being
  // destroyed last, it also outlives them.
  TempDataDir data;
  std::uint16_t port = free_port();
  DaemonReaper reaper{data.root()};
  Installation installation{data.root()};
};

// The three keys that point the browsers at the manifest (Windows).
const char* const kRegistryKeys[] = {
    "HKCU\\SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.ostrelo.service",
    "HKCU\\SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\com.ostrelo.service",
    "HKCU\\SOFTWARE\\Chromium\\NativeMessagingHosts\\com.ostrelo.service",
};

// UTF-16LE (without surrogate pairs, which no path here holds) as UTF-8.
std::string utf8_of_utf16le(const std::string& bytes) {
  std::string out;
  // Takes two bytes at a time, low byte first; an odd byte at the end is dropped. For example 30
  // 57 becomes the unit 0x5730, which leaves as the three bytes E5 9C B0.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The casts to unsigned char matter for bytes from 0x80 up: a negative char would be
    // sign-extended and fill the upper bits of the unit.
    const auto unit = static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      // Two bytes cover 0x80 to 0x7FF: 0xE9 gives C3 A9.
      out += static_cast<char>(0xC0 | unit >> 6);
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | unit >> 12);
      out += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return out;
}

// The default value of a key of the Wine prefix, as Wine's own reg program exports it
// (a .reg file in UTF-16, with backslashes doubled in values); nothing without one.
std::optional<std::string> registry_default_value(const std::string& key, const fs::path& scratch) {
  // Every call uses the same file name; /y lets reg overwrite the export of the key asked before.
  const fs::path exported = scratch / "key.reg";
  const ChildResult reg = run_child(service_target().runner,
                                    {"reg", "export", key, service_path_text(exported), "/y"},
                                    std::nullopt, kStartLimit);
  // A key that does not exist and an export that failed look the same to the caller.
  if (!reg.exited || reg.exit_code != 0) return std::nullopt;
  const std::string text = utf8_of_utf16le(read_text(exported));
  // In a .reg file @ stands for the default value, and the search text is three characters long,
  // hence the start + 3 below.
  const std::size_t start = text.find("@=\"");
  if (start == std::string::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = start + 3; i < text.size() && text[i] != '"'; ++i) {
    // Steps over the escaping backslash and takes the next character as it is, so a doubled
    // backslash becomes one and an escaped quote does not end the value.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value += text[i];
  }
  return value;
}

// The path differs from that of the installation under test, so a rewritten manifest could not
// pass for this one.
const std::string kOldManifest = "{\n  \"path\": \"/an/older/place/OstreloService\"\n}";

TEST_P(StartUpRegistration, RegistersThePlaceholderOnlyWithoutAManifestAndServesAnyway) {
  // The manifest's place has to be prepared before the process starts, since registration happens
  // during start-up.
  switch (GetParam().before) {
    case Before::no_manifest: break;
    case Before::manifest_present:
      // Binary mode keeps the line ends as they are, for the byte comparison after the run.
      std::ofstream(installation.manifest(), std::ios::binary) << kOldManifest;
      break;
    case Before::manifest_blocked: fs::create_directories(installation.manifest()); break;
  }
  const bool console = GetParam().runner == Runner::console;
  ChildProcess process(console ? installation.console() : installation.service(),
                       console ? std::vector<std::string>{} : std::vector<std::string>{"--daemon"},
                       std::nullopt);
  // Also the proof, in all six cases, that the service serves whatever became of the registration.
  // The log is read once after this, so the registration lines must be in it by the time health
  // answers.
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kStartLimit));
  const std::string log = service_log();

  switch (GetParam().before) {
    case Before::no_manifest: {
      const Json written = Json::parse(read_text(installation.manifest()));
      EXPECT_EQ(written["path"], service_path_text(installation.service()))
          << "the packaged executable, always";
      EXPECT_EQ(written["allowed_extensions"], Json::array({kPlaceholder}));
      EXPECT_EQ(written["allowed_origins"],
                Json::array({"chrome-extension://" + kPlaceholder + "/"}));
      const auto dirs_ready = log.find("缓存目录已就绪");
      const auto written_line = log.find("[NativeHost] manifest 写入: " + manifest() + "\n");
      const auto done_line = log.find("[NativeHost] 注册完成: extension=" + kPlaceholder +
                                      ", 共 1 个扩展, manifest=" + manifest() + "\n");
      ASSERT_NE(written_line, std::string::npos) << log;
      ASSERT_NE(done_line, std::string::npos) << log;
      // A missing folder line fails here too, because npos is larger than any position found.
      EXPECT_LT(dirs_ready, written_line);
      EXPECT_LT(written_line, done_line);
      if (service_target().windows()) {
        for (const char* key : kRegistryKeys) {
          // A key without a default value comes back as nullopt, which equals no string.
          EXPECT_EQ(registry_default_value(key, data.root()), manifest()) << key;
        }
      }
      // Only the console adds this line, between the end of the registration and its banner; the
      // daemon must not log it.
      const auto placeholder_line = log.find("[NativeHost] 已注册（占位 ID，等待扩展更新）");
      if (console) {
        ASSERT_NE(placeholder_line, std::string::npos) << log;
        EXPECT_LT(done_line, placeholder_line);
        EXPECT_LT(placeholder_line, log.find("Kelunda Ostrelo 本地服务 v0.1.0"));
      } else {
        EXPECT_EQ(placeholder_line, std::string::npos);
      }
      break;
    }
    case Before::manifest_present:
      EXPECT_EQ(read_text(installation.manifest()), kOldManifest);
      EXPECT_THAT(log, Not(HasSubstr("[NativeHost]")));
      break;
    case Before::manifest_blocked:
      EXPECT_TRUE(fs::is_directory(installation.manifest()));
      // The console reports the skipped registration as a warning, while the daemon leaves no
      // trace of it in the log.
      if (console) {
        EXPECT_THAT(log, HasSubstr("| WARNING  | main - [NativeHost] 注册跳过: "));
      } else {
        EXPECT_THAT(log, Not(HasSubstr("[NativeHost]")));
      }
      break;
  }
}

// Two runners times three starting states. The case names become part of the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StartUpRegistration,
    testing::Values(
        StartUpCase{"daemon_without_manifest", Runner::daemon, Before::no_manifest},
        StartUpCase{"daemon_with_manifest", Runner::daemon, Before::manifest_present},
        StartUpCase{"daemon_manifest_not_writable", Runner::daemon, Before::manifest_blocked},
        StartUpCase{"console_without_manifest", Runner::console, Before::no_manifest},
        StartUpCase{"console_with_manifest", Runner::console, Before::manifest_present},
        StartUpCase{"console_manifest_not_writable", Runner::console, Before::manifest_blocked}),
    [](const auto& info) { return std::string(info.param.name); });

// Kept apart from kRegistryKeys because this key points to a manifest of its own.
const char* const kFirefoxKey = "HKCU\\SOFTWARE\\Mozilla\\NativeMessagingHosts\\com.ostrelo.service";
const std::string kChromiumId = "abcdefghijklmnopabcdefghijklmnop";
const std::string kFirefoxId = "probe@example.org";

// Registrations through the endpoint, as the extension makes them, by the daemon of an
// installation; then the way out, and an update unpacked into a new folder. On Linux a
// Chromium that has run (its folder exists) gets a copy.
class RegistrationLifecycle : public testing::Test {
 protected:
  void SetUp() override {
    data.write_config(Json{{"port", port}});
    // Has to exist before the daemon registers anything, or there would be no Chromium copy to
    // check.
    fs::create_directories(data.config_home() / "chromium");
  }

  // Runs the daemon of `installation`, registers `ids` in order, and stops it again.
  void register_with(const Installation& installation, const std::vector<std::string>& ids) {
    ChildProcess daemon(installation.service(), {"--daemon"}, std::string());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(eventually([&] { return answers_health(port); }, kStartLimit));
    for (const auto& id : ids) {
      const HttpAnswer answer =
          http_request(port, "POST", "/api/v1/native-host/register", Json{{"extension_id", id}}.dump());
      ASSERT_EQ(answer.status, 200u) << answer.body;
    }
    stop(daemon);
  }

  void stop(ChildProcess& daemon) const {
    ASSERT_EQ(http_request(port, "POST", "/api/v1/shutdown").status, 200u);
    // Waiting for the exit frees the port for the next process, which is configured with the same
    // one.
    EXPECT_TRUE(daemon.finish(kStartLimit).exited);
  }

  // The Firefox manifest of an installation, where the target platform has it.
  fs::path firefox_manifest(const Installation& installation) const {
    // On Windows each installation has its own Firefox manifest; elsewhere it lies in the home
    // folder, so two installations share one file.
    if (service_target().windows()) return installation.folder() / "firefox" / "com.ostrelo.service.json";
    return data.root() / "home" / ".mozilla" / "native-messaging-hosts" / "com.ostrelo.service.json";
  }
  fs::path chromium_copy() const {
    return data.config_home() / "chromium" / "NativeMessagingHosts" / "com.ostrelo.service.json";
  }

  // Every file of the data folder but the log, with its bytes.
  std::map<std::string, std::string> data_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(data.data_dir())) {
      const std::string relative = fs::relative(entry.path(), data.data_dir()).string();
      // The log grows with every run and would spoil a comparison of before and after.
      if (relative.starts_with("logs")) continue;
      // Folders are entered with a fixed text, so that an empty one that appears or vanishes also
      // shows.
      files[relative] = entry.is_regular_file() ? read_text(entry.path()) : "(folder)";
    }
    return files;
  }

  std::optional<std::string> key(const char* name) const { return registry_default_value(name, data.root()); }

  TempDataDir data;
  std::uint16_t port = free_port();
  DaemonReaper reaper{data.root()};
  Installation first{data.root()};
};

TEST_F(RegistrationLifecycle, UnregisterRemovesWhatRegistrationWroteAndLeavesTheData) {
  register_with(first, {kChromiumId, kFirefoxId});
  ASSERT_TRUE(fs::exists(first.manifest()));
  ASSERT_TRUE(fs::exists(firefox_manifest(first)));
  if (service_target().windows()) {
    // A missing key would compare as nullopt and stop the test here, before the removal is tried.
    ASSERT_EQ(key(kFirefoxKey), service_path_text(firefox_manifest(first)));
    ASSERT_EQ(key(kRegistryKeys[0]), service_path_text(first.manifest()));
  } else {
    ASSERT_TRUE(fs::exists(chromium_copy()));
  }
  // Taken once the daemon has stopped, so any difference later comes from the --unregister run.
  const auto data_before = data_files();

  const ChildResult result = run_child(first.service(), {"--unregister"}, std::nullopt, kStartLimit);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Nothing goes to standard output; what was removed is read from the log further down.
  EXPECT_EQ(result.out, "");

  EXPECT_FALSE(fs::exists(first.manifest()));
  EXPECT_FALSE(fs::exists(firefox_manifest(first)));
  // Filled in the order in which the removals must be logged: registry keys or the Chromium copy,
  // then the Firefox manifest, then the main one.
  std::vector<std::string> removed;
  if (service_target().windows()) {
    for (const char* name : kRegistryKeys) EXPECT_EQ(key(name), std::nullopt) << name;
    EXPECT_EQ(key(kFirefoxKey), std::nullopt);
    // Cuts off the five characters of the HKCU prefix and its backslash, as the log names a key
    // from SOFTWARE on.
    for (const char* name : kRegistryKeys) removed.push_back(std::string(name).substr(5));
    removed.push_back(std::string(kFirefoxKey).substr(5));
    EXPECT_FALSE(fs::exists(first.folder() / "firefox"));
  } else {
    EXPECT_FALSE(fs::exists(chromium_copy()));
    removed.push_back(chromium_copy().string());
  }
  removed.push_back(service_path_text(firefox_manifest(first)));
  removed.push_back(service_path_text(first.manifest()));
  EXPECT_THAT(file_names(first.folder()), testing::Not(testing::Contains(HasSubstr(".json"))));
  EXPECT_EQ(data_files(), data_before);

  std::vector<std::string> logged;
  const std::string log = read_text(data.data_dir() / "logs" / "service.log");
  // Collects what follows the marker up to the line end, for each occurrence in turn. Comparing
  // the vectors then checks order and number too, so a removal logged twice would fail.
  for (std::size_t at = log.find("[NativeHost] 已移除: "); at != std::string::npos;
       at = log.find("[NativeHost] 已移除: ", at + 1)) {
    const std::size_t start = at + std::string_view("[NativeHost] 已移除: ").size();
    logged.push_back(log.substr(start, log.find('\n', start) - start));
  }
  EXPECT_EQ(logged, removed) << log;
}

TEST_F(RegistrationLifecycle, ASecondCopyKeepsTheIdsOfTheFirst) {
  register_with(first, {kFirefoxId, kChromiumId});
  // The folder name holds Chinese characters and a space, so the paths checked below must survive
  // both.
  const Installation second(data.root(), "更新 update");
  // No id is sent to this daemon: whatever its manifests list must have been carried over when it
  // started.
  ChildProcess daemon(second.service(), {"--daemon"}, std::string());
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kStartLimit));
  stop(daemon);

  const Json written = Json::parse(read_text(second.manifest()));
  // The main manifest lists both ids and the Firefox one only its own. Array comparison heeds
  // order, and the Chromium id is expected first although it was registered second.
  EXPECT_EQ(written["allowed_extensions"], Json::array({kChromiumId, kFirefoxId}));
  EXPECT_EQ(written["path"], service_path_text(second.service()));
  const Json firefox = Json::parse(read_text(firefox_manifest(second)));
  EXPECT_EQ(firefox["allowed_extensions"], Json::array({kFirefoxId}));
  EXPECT_EQ(firefox["path"], service_path_text(second.service()));
  if (service_target().windows()) {
    // The keys must have moved from the first installation's manifest to the second's.
    for (const char* name : kRegistryKeys) EXPECT_EQ(key(name), service_path_text(second.manifest())) << name;
    EXPECT_EQ(key(kFirefoxKey), service_path_text(firefox_manifest(second)));
  } else {
    EXPECT_EQ(read_text(chromium_copy()), read_text(second.manifest()));
  }
}

}  // namespace
}  // namespace ostrelo
