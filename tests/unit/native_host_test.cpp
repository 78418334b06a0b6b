#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "native_host/manifest.hpp"
#include "native_host/registration.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using platform::Os;
using testing::ElementsAre;
using testing::IsEmpty;

const std::string kChromeKey =
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.ostrelo.service";
const std::string kEdgeKey =
    "SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\com.ostrelo.service";
const std::string kChromiumKey =
    "SOFTWARE\\Chromium\\NativeMessagingHosts\\com.ostrelo.service";

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// An installation folder with the packaged executable in a temporary root, a home of
// its own, an environment of its own and a registry that records what is written to it.
class Registration : public testing::Test {
 protected:
  Registration() { write_bytes(install / "OstreloService", "executable"); }

  native_host::Machine machine(Os os, const std::string& running = "OstreloService") {
    return {os, install / running, home,
            [this](std::string_view name) -> std::optional<std::string> {
              const auto found = environment.find(std::string(name));
              if (found == environment.end()) return std::nullopt;
              return found->second;
            },
            [this](std::string_view key, const fs::path& value) {
              if (failing_keys.contains(std::string(key))) {
                throw std::runtime_error("access denied");
              }
              registry[std::string(key)] = value;
            }};
  }

  fs::path manifest_path() const { return install / "com.ostrelo.service.json"; }
  std::string manifest_bytes() const { return read_text(manifest_path()); }
  Json written_manifest() const { return Json::parse(manifest_bytes()); }

  TempDataDir data;
  fs::path install = data.root() / "install";
  fs::path home = data.root() / "home";
  std::map<std::string, std::string> environment;
  std::set<std::string> failing_keys;
  std::map<std::string, fs::path> registry;
};

struct MergeCase {
  const char* name;
  std::optional<std::string> old_manifest;  // nothing: no manifest yet
  std::vector<Json> registrations;          // in order
  std::vector<std::string> allowed;         // after the last one
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class IdMerge : public Registration, public testing::WithParamInterface<MergeCase> {};

TEST_P(IdMerge, NewIdFirstThenTheOldOnesOnceWithoutPlaceholders) {
  if (GetParam().old_manifest) write_bytes(manifest_path(), *GetParam().old_manifest);
  Json result;
  for (const Json& id : GetParam().registrations) {
    result = native_host::register_extension(machine(Os::other), id);
  }
  ASSERT_TRUE(result["ok"].get<bool>()) << result;
  EXPECT_EQ(result["allowedExtensions"], Json(GetParam().allowed));
  EXPECT_EQ(result["extensionId"], GetParam().allowed.front());

  const Json written = written_manifest();
  EXPECT_EQ(written["allowed_extensions"], Json(GetParam().allowed));
  Json origins = Json::array();
  for (const auto& id : GetParam().allowed) origins.push_back("chrome-extension://" + id + "/");
  EXPECT_EQ(written["allowed_origins"], origins);
}

const std::string kPlaceholder(native_host::kPlaceholderId);

INSTANTIATE_TEST_SUITE_P(
    Table, IdMerge,
    testing::Values(
        MergeCase{"first_start", std::nullopt, {kPlaceholder}, {kPlaceholder}},
        MergeCase{"extension_replaces_placeholder", std::nullopt, {kPlaceholder, "A"}, {"A"}},
        MergeCase{"second_browser", std::nullopt, {kPlaceholder, "A", "B"}, {"B", "A"}},
        MergeCase{"first_browser_again", std::nullopt, {kPlaceholder, "A", "B", "A"}, {"A", "B"}},
        MergeCase{"blanks_around_the_id", std::nullopt, {" \t A\u3000\n"}, {"A"}},
        MergeCase{"longest_id", std::nullopt, {std::string(128, 'z')}, {std::string(128, 'z')}},
        MergeCase{"chromium_id", std::nullopt, {"abcdefghijklmnopabcdefghijklmnop"},
                  {"abcdefghijklmnopabcdefghijklmnop"}},
        MergeCase{"firefox_ids", std::nullopt,
                  {"ostrelo@example.org", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
                  {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "ostrelo@example.org"}},
        MergeCase{"firefox_id_with_underscore", std::nullopt, {"my_addon@example.org"}, {"my_addon@example.org"}},
        MergeCase{"old_manifest_lists_A_in_both",
                  R"({"allowed_origins": ["chrome-extension://A/"], "allowed_extensions": ["A"]})",
                  {"B"}, {"B", "A"}},
        MergeCase{"origins_before_extensions",
                  R"({"allowed_extensions": ["C"], "allowed_origins": ["chrome-extension://D/"]})",
                  {"B"}, {"B", "D", "C"}},
        MergeCase{"prefixes_and_slashes_removed_placeholders_dropped",
                  R"({"allowed_origins": ["chrome-extension://C///", "chrome-extension://",
                                          "placeholder-old"],
                      "allowed_extensions": ["chrome-extension://chrome-extension://F/", "B"]})",
                  {"B"}, {"B", "C", "F"}},
        MergeCase{"old_ids_that_are_no_ids_dropped",
                  R"({"allowed_origins": ["chrome-extension://C/", " E", "G H", "moz-extension://I/",
                                          "chrome-extension://a\"b/", "\u00e9t\u00e9"],
                      "allowed_extensions": ["x\u0000y", "J"]})",
                  {"B"}, {"B", "C", "J"}},
        MergeCase{"old_manifest_not_json", "{\"allowed_extensions\": [\"A\"", {"B"}, {"B"}},
        MergeCase{"old_manifest_not_an_object", R"(["A"])", {"B"}, {"B"}},
        MergeCase{"old_lists_not_lists",
                  R"({"allowed_origins": "chrome-extension://A/", "allowed_extensions": ["C"]})",
                  {"B"}, {"B"}},
        MergeCase{"old_manifest_without_lists", R"({"name": "com.ostrelo.service"})", {"B"},
                  {"B"}},
        MergeCase{"old_entries_of_other_kinds", R"({"allowed_extensions": [42, null, "C"]})",
                  {"B"}, {"B", "42", "null", "C"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, KeepsTheRegisteringIdAndTheFifteenMostRecentOthers) {
  std::vector<std::string> newest_first;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "id" + std::to_string(i);
    native_host::register_extension(machine(Os::other), id);
    newest_first.insert(newest_first.begin(), id);
  }
  newest_first.resize(native_host::kMaxAllowedIds);
  EXPECT_EQ(written_manifest()["allowed_extensions"], Json(newest_first));
  EXPECT_EQ(written_manifest()["allowed_origins"].size(), native_host::kMaxAllowedIds);

  // A dropped id that registers again comes first, and the oldest kept one makes room.
  const Json again = native_host::register_extension(machine(Os::other), "id0");
  std::vector<std::string> expected{"id0"};
  expected.insert(expected.end(), newest_first.begin(), newest_first.end() - 1);
  EXPECT_EQ(again["allowedExtensions"], Json(expected));
}

struct RefusalCase {
  const char* name;
  Json id;
  bool server_error;  // refused with a failure rather than the refusal dictionary
  std::string error = "extension_id is required";  // the refusal dictionary's
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const std::string kInvalid = "invalid extension_id";

class RefusedId : public Registration, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedId, WritesNothingAndTouchesNoBrowser) {
  const std::string old = R"({"allowed_extensions": ["A"]})";
  write_bytes(manifest_path(), old);
  fs::create_directories(data.config_home() / "google-chrome");
  LogCapture log;
  for (const Os os : {Os::windows, Os::macos, Os::other}) {
    if (GetParam().server_error) {
      EXPECT_THROW(native_host::register_extension(machine(os), GetParam().id),
                   std::invalid_argument);
    } else {
      EXPECT_EQ(native_host::register_extension(machine(os), GetParam().id),
                (Json{{"ok", false}, {"error", GetParam().error}}));
    }
  }
  EXPECT_EQ(manifest_bytes(), old);
  EXPECT_THAT(file_names(install), ElementsAre("OstreloService", "com.ostrelo.service.json"));
  EXPECT_THAT(registry, IsEmpty());
  EXPECT_FALSE(fs::exists(home / "Library"));
  EXPECT_FALSE(fs::exists(data.config_home() / "google-chrome" / "NativeMessagingHosts"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedId,
    testing::Values(RefusalCase{"empty_text", "", false},
                    RefusalCase{"blanks_only", " \t\u00a0\u3000", false},
                    RefusalCase{"null", nullptr, false}, RefusalCase{"false", false, false},
                    RefusalCase{"zero", 0, false}, RefusalCase{"zero_float", 0.0, false},
                    RefusalCase{"empty_list", Json::array(), false},
                    RefusalCase{"empty_object", Json::object(), false},
                    RefusalCase{"true", true, true}, RefusalCase{"number", 7, true},
                    RefusalCase{"list", Json::array({"A"}), true},
                    RefusalCase{"object", Json{{"id", "A"}}, true},
                    RefusalCase{"longer_than_128", std::string(129, 'a'), false, kInvalid},
                    RefusalCase{"three_hundred", std::string(300, 'p'), false, kInvalid},
                    RefusalCase{"quote", "ab\"cd", false, kInvalid},
                    RefusalCase{"backslash", "ab\\cd", false, kInvalid},
                    RefusalCase{"slash", "ab/cd", false, kInvalid},
                    RefusalCase{"origin", "chrome-extension://abcd/", false, kInvalid},
                    RefusalCase{"line_feed", "ab\ncd", false, kInvalid},
                    RefusalCase{"inner_blank", " ab cd ", false, kInvalid},
                    RefusalCase{"non_ascii_letter", "ab\u00e9cd", false, kInvalid},
                    RefusalCase{"nul", std::string("ab\0cd", 5), false, kInvalid},
                    RefusalCase{"angle_brackets", "<script>", false, kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, ManifestIsAsciiFileTextWithSurrogatePairs) {
  // U+00E9 and U+1D11E, beyond U+FFFF. A registration refuses such an id, but the
  // manifest text stays ASCII whatever it is given (a folder name, say).
  const std::string id = "ab\xC3\xA9\xF0\x9D\x84\x9E";
  const std::string exe = (install / "OstreloService").string();
  for (const auto& [os, line_break] :
       {std::pair{Os::other, "\n"}, std::pair{Os::windows, "\r\n"}}) {
    native_host::write_manifest(machine(os), {id});
    std::string expected = R"({
  "name": "com.ostrelo.service",
  "description": "Ostrelo Companion Service - auto-start host",
  "path": ")" + exe + R"(",
  "type": "stdio",
  "allowed_origins": [
    "chrome-extension://ab\u00e9\ud834\udd1e/"
  ],
  "allowed_extensions": [
    "ab\u00e9\ud834\udd1e"
  ]
})";
    std::string with_breaks;
    for (const char c : expected) {
      with_breaks += c == '\n' ? std::string(line_break) : std::string(1, c);
    }
    EXPECT_EQ(manifest_bytes(), with_breaks);
  }
  EXPECT_THAT(file_names(install), ElementsAre("OstreloService", "com.ostrelo.service.json"))
      << "no temporary file is left behind";
}

struct ExecutableCase {
  const char* name;
  Os os;
  std::vector<std::string> files;  // in the installation folder
  std::string running;
  std::string named;  // the executable the manifest names
};

void PrintTo(const ExecutableCase& c, std::ostream* os) { *os << c.name; }

class ManifestExecutable : public Registration,
                           public testing::WithParamInterface<ExecutableCase> {};

TEST_P(ManifestExecutable, IsThePackagedExecutableBesideTheRunningOne) {
  fs::remove(install / "OstreloService");
  for (const auto& file : GetParam().files) write_bytes(install / file, "executable");
  const auto host = machine(GetParam().os, GetParam().running);
  EXPECT_EQ(native_host::get_exe_path(host), install / GetParam().named);
  EXPECT_EQ(native_host::get_manifest_path(host), manifest_path());
  native_host::write_manifest(host, {"A"});
  EXPECT_EQ(written_manifest()["path"], (install / GetParam().named).string());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ManifestExecutable,
    testing::Values(
        ExecutableCase{"service_itself", Os::other, {"OstreloService"}, "OstreloService",
                       "OstreloService"},
        ExecutableCase{"console_beside_the_service", Os::other,
                       {"OstreloService", "ostrelo-console"}, "ostrelo-console", "OstreloService"},
        ExecutableCase{"console_alone", Os::other, {"ostrelo-console"}, "ostrelo-console",
                       "ostrelo-console"},
        ExecutableCase{"windows_console_beside_the_service", Os::windows,
                       {"OstreloService.exe", "ostrelo-console.exe"}, "ostrelo-console.exe",
                       "OstreloService.exe"},
        ExecutableCase{"windows_service_without_exe_name_beside", Os::windows,
                       {"OstreloService", "ostrelo-console.exe"}, "ostrelo-console.exe",
                       "ostrelo-console.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, WindowsPointsTheThreeKeysAndReportsEachOnItsOwn) {
  failing_keys.insert(kEdgeKey);
  LogCapture log;
  const Json result = native_host::register_extension(machine(Os::windows), "A");
  EXPECT_EQ(result["registry"], Json::array({"OK: " + kChromeKey,
                                             "FAIL: " + kEdgeKey + " - access denied",
                                             "OK: " + kChromiumKey}));
  EXPECT_TRUE(result["ok"].get<bool>());
  EXPECT_EQ(registry, (std::map<std::string, fs::path>{{kChromeKey, manifest_path()},
                                                       {kChromiumKey, manifest_path()}}));
  EXPECT_FALSE(fs::exists(home / "Library"));
  EXPECT_THAT(log.messages("INFO"),
              ElementsAre("[NativeHost] manifest 写入: " + manifest_path().string(),
                          "[NativeHost] 注册完成: extension=A, 共 1 个扩展, manifest=" +
                              manifest_path().string()));
}

struct CopyCase {
  const char* name;
  Os os;
  std::optional<std::string> xdg_config_home;  // "{root}" stands for the test root
  std::vector<std::string> present;  // folders made beforehand, relative to the test root
  std::string blocked;  // a copy folder that is a file instead
  std::vector<std::string> lines;  // "OK"/"FAIL" and the copy folder, relative to the root
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class ManifestCopies : public Registration, public testing::WithParamInterface<CopyCase> {};

TEST_P(ManifestCopies, AFailingFolderGetsItsLineAndTheOthersAreWritten) {
  if (auto value = GetParam().xdg_config_home) {
    if (value->starts_with("{root}")) value->replace(0, 6, data.root().string());
    environment["XDG_CONFIG_HOME"] = *value;
  }
  for (const auto& folder : GetParam().present) fs::create_directories(data.root() / folder);
  write_bytes(data.root() / GetParam().blocked, "in the way");

  const Json result = native_host::register_extension(machine(GetParam().os), "A");
  EXPECT_TRUE(result["ok"].get<bool>());
  ASSERT_EQ(result["registry"].size(), GetParam().lines.size()) << result["registry"];
  for (std::size_t i = 0; i < GetParam().lines.size(); ++i) {
    const std::string& expected = GetParam().lines[i];
    const bool ok = expected.starts_with("OK ");
    const fs::path copy = data.root() / expected.substr(expected.find(' ') + 1) /
                          "com.ostrelo.service.json";
    const std::string line = result["registry"][i].get<std::string>();
    if (ok) {
      EXPECT_EQ(line, "OK: " + copy.string());
      EXPECT_EQ(read_text(copy), manifest_bytes());
      EXPECT_THAT(file_names(copy.parent_path()), ElementsAre("com.ostrelo.service.json"));
    } else {
      EXPECT_TRUE(line.starts_with("FAIL: " + copy.string() + " - ")) << line;
    }
  }
  EXPECT_THAT(registry, IsEmpty());
}

const std::string kMacBase = "home/Library/Application Support/";

INSTANTIATE_TEST_SUITE_P(
    Table, ManifestCopies,
    testing::Values(
        CopyCase{"macos_folders_made_as_needed",
                 Os::macos,
                 std::nullopt,
                 {},
                 kMacBase + "Chromium/NativeMessagingHosts",
                 {"OK " + kMacBase + "Google/Chrome/NativeMessagingHosts",
                  "OK " + kMacBase + "Microsoft Edge/NativeMessagingHosts",
                  "FAIL " + kMacBase + "Chromium/NativeMessagingHosts",
                  "OK " + kMacBase + "BraveSoftware/Brave-Browser/NativeMessagingHosts"}},
        CopyCase{"linux_installed_browsers_only",
                 Os::other,
                 "{root}/config",
                 {"config/google-chrome", "config/BraveSoftware/Brave-Browser"},
                 "config/chromium/NativeMessagingHosts",
                 {"OK config/google-chrome/NativeMessagingHosts",
                  "FAIL config/chromium/NativeMessagingHosts",
                  "OK config/BraveSoftware/Brave-Browser/NativeMessagingHosts"}},
        CopyCase{"linux_every_browser",
                 Os::other,
                 "{root}/config",
                 {"config/google-chrome", "config/chromium", "config/microsoft-edge",
                  "config/BraveSoftware/Brave-Browser"},
                 "unrelated",
                 {"OK config/google-chrome/NativeMessagingHosts",
                  "OK config/chromium/NativeMessagingHosts",
                  "OK config/microsoft-edge/NativeMessagingHosts",
                  "OK config/BraveSoftware/Brave-Browser/NativeMessagingHosts"}},
        CopyCase{"linux_config_in_home_without_xdg_config_home",
                 Os::other,
                 std::nullopt,
                 {"home/.config/microsoft-edge", "config/google-chrome"},
                 "unrelated",
                 {"OK home/.config/microsoft-edge/NativeMessagingHosts"}},
        CopyCase{"linux_relative_xdg_config_home_is_ignored",
                 Os::other,
                 "config",
                 {"config/chromium", "home/.config/chromium"},
                 "unrelated",
                 {"OK home/.config/chromium/NativeMessagingHosts"}},
        CopyCase{"linux_empty_xdg_config_home_is_ignored",
                 Os::other,
                 "",
                 {"home/.config/chromium"},
                 "unrelated",
                 {"OK home/.config/chromium/NativeMessagingHosts"}},
        CopyCase{"linux_no_browser", Os::other, "{root}/config", {"config"}, "unrelated", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, AManifestThatCannotBeWrittenStopsBeforeAnyBrowserIsTouched) {
  fs::create_directories(manifest_path());  // a folder where the file should be
  fs::create_directories(data.config_home() / "google-chrome");
  environment["XDG_CONFIG_HOME"] = data.config_home().string();
  for (const Os os : {Os::windows, Os::macos, Os::other}) {
    EXPECT_THROW(native_host::register_extension(machine(os), "A"), std::exception);
    EXPECT_THROW(native_host::register_at_startup(machine(os)), std::exception);
  }
  EXPECT_THAT(registry, IsEmpty());
  EXPECT_FALSE(fs::exists(home / "Library"));
  EXPECT_FALSE(fs::exists(data.config_home() / "google-chrome" / "NativeMessagingHosts"));
  EXPECT_THAT(file_names(install), ElementsAre("OstreloService", "com.ostrelo.service.json"));
}

TEST_F(Registration, StartUpRegistersThePlaceholderOnlyWithoutAManifest) {
  LogCapture log;
  const auto first = native_host::register_at_startup(machine(Os::windows));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["allowedExtensions"], Json::array({kPlaceholder}));
  EXPECT_EQ(written_manifest()["allowed_origins"],
            Json::array({"chrome-extension://" + kPlaceholder + "/"}));
  EXPECT_EQ((*first)["registry"],
            Json::array({"OK: " + kChromeKey, "OK: " + kEdgeKey, "OK: " + kChromiumKey}));
  EXPECT_THAT(log.messages("INFO"),
              ElementsAre("[NativeHost] manifest 写入: " + manifest_path().string(),
                          "[NativeHost] 注册完成: extension=" + kPlaceholder +
                              ", 共 1 个扩展, manifest=" + manifest_path().string()));

  // A manifest that names an older location stays as it is, and nothing is pointed anew.
  const std::string old = R"({"path": "/old/place/OstreloService"})";
  write_bytes(manifest_path(), old);
  registry.clear();
  EXPECT_FALSE(native_host::register_at_startup(machine(Os::windows)));
  EXPECT_EQ(manifest_bytes(), old);
  EXPECT_THAT(registry, IsEmpty());
}

TEST_F(Registration, RegistrationAnswersTheResultDictionaryInOrder) {
  const Json result = native_host::register_extension(machine(Os::other), "  A ");
  EXPECT_EQ(result.dump(), R"({"ok":true,"hostName":"com.ostrelo.service","manifestPath":")" +
                               manifest_path().string() +
                               R"(","extensionId":"A","allowedExtensions":["A"],"registry":[]})");
}

}  // namespace
}  // namespace ostrelo
