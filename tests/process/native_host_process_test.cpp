#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "child_process.hpp"
#include "http/probe.hpp"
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

enum class Runner { daemon, console };
enum class Before { no_manifest, manifest_present, manifest_blocked };

struct StartUpCase {
  const char* name;
  Runner runner;
  Before before;
};

void PrintTo(const StartUpCase& c, std::ostream* os) { *os << c.name; }

// The daemon or the console entry started from an installation of its own, with or
// without a manifest beside it, or with a folder in the manifest's place so that it
// cannot be written (a read-only folder would not stop a test run as root).
class StartUpRegistration : public testing::TestWithParam<StartUpCase> {
 protected:
  void SetUp() override { data.write_config(Json{{"port", port}}); }

  bool service_answers() const {
    return http::http_get_status("127.0.0.1", port, "/health", std::chrono::seconds(2)) == 200u;
  }
  std::string service_log() const { return read_text(data.data_dir() / "logs" / "service.log"); }
  std::string manifest() const { return service_path_text(installation.manifest()); }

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
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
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
  const fs::path exported = scratch / "key.reg";
  const ChildResult reg = run_child(service_target().runner,
                                    {"reg", "export", key, service_path_text(exported), "/y"},
                                    std::nullopt, kStartLimit);
  if (!reg.exited || reg.exit_code != 0) return std::nullopt;
  const std::string text = utf8_of_utf16le(read_text(exported));
  const std::size_t start = text.find("@=\"");
  if (start == std::string::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = start + 3; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value += text[i];
  }
  return value;
}

const std::string kOldManifest = "{\n  \"path\": \"/an/older/place/OstreloService\"\n}";

TEST_P(StartUpRegistration, RegistersThePlaceholderOnlyWithoutAManifestAndServesAnyway) {
  switch (GetParam().before) {
    case Before::no_manifest: break;
    case Before::manifest_present:
      std::ofstream(installation.manifest(), std::ios::binary) << kOldManifest;
      break;
    case Before::manifest_blocked: fs::create_directories(installation.manifest()); break;
  }
  const bool console = GetParam().runner == Runner::console;
  ChildProcess process(console ? installation.console() : installation.service(),
                       console ? std::vector<std::string>{} : std::vector<std::string>{"--daemon"},
                       std::nullopt);
  ASSERT_TRUE(eventually([&] { return service_answers(); }, kStartLimit));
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
      EXPECT_LT(dirs_ready, written_line);
      EXPECT_LT(written_line, done_line);
      if (service_target().windows()) {
        for (const char* key : kRegistryKeys) {
          EXPECT_EQ(registry_default_value(key, data.root()), manifest()) << key;
        }
      }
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
      if (console) {
        EXPECT_THAT(log, HasSubstr("| WARNING  | main - [NativeHost] 注册跳过: "));
      } else {
        EXPECT_THAT(log, Not(HasSubstr("[NativeHost]")));
      }
      break;
  }
}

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

}  // namespace
}  // namespace ostrelo
