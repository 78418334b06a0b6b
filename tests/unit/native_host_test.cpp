/*
 * Runs the native host registration against a throwaway folder tree, with the registry and
 * environment replaced by maps, and checks the files, keys, answers and log lines it leaves. The
 * Registration fixture owns that state and hands it to the code under test as a Machine whose
 * callbacks read and write the fixture's members. Most tests prepare files, keys or variables
 * first, then call register_extension, register_at_startup or unregister, and compare the returned
 * lines with what is really on disk and in the map. The parameterized suites derive from the same
 * fixture, so a table row starts with a fresh tree, while calls within one test build on the
 * manifest left by the previous call.
 */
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

// Expected key texts are written out in full rather than built from shared parts, because the
// result lines repeat them verbatim, as in "OK: " followed by the key.
const std::string kChromeKey =
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.ostrelo.service";
const std::string kEdgeKey =
    "SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\com.ostrelo.service";
const std::string kChromiumKey =
    "SOFTWARE\\Chromium\\NativeMessagingHosts\\com.ostrelo.service";

// Replaces any file already at the path. Tests also use it to put a file where a folder is
// expected, which makes a later folder creation fail.
void write_bytes(const fs::path& path, const std::string& bytes) {
  // An output stream does not create folders, so the parents must exist first. For a blocked
  // browser folder this has a second effect: the browser's own configuration folder comes into
  // being and the browser counts as installed.
  fs::create_directories(path.parent_path());
  // Binary mode keeps line breaks as given, which the byte-for-byte comparisons of manifests rely
  // on.
  std::ofstream(path, std::ios::binary) << bytes;
}

// An installation folder with the packaged executable in a temporary root, a home of
// its own, an environment of its own and a registry that records what is written to it.
class Registration : public testing::Test {
 protected:
  // The executable has to exist before a test runs because get_exe_path looks at which files lie
  // in the folder. The members declared further down are already initialised when this body runs.
  Registration() { write_bytes(install / "OstreloService", "executable"); }

  // Builds a new Machine per call, but its callbacks capture this fixture, so they see changes
  // made to the maps afterwards and must not be used once the fixture is gone. Two machines for
  // different systems share one registry, environment and folder tree.
  native_host::Machine machine(Os os, const std::string& running = "OstreloService") {
    return {os, install / running, home,
            [this](std::string_view name) -> std::optional<std::string> {
              // A lookup with find keeps an unset variable apart from one set to empty text;
              // operator[] would also add the missing name. The XDG_CONFIG_HOME rows need both
              // states.
              const auto found = environment.find(std::string(name));
              if (found == environment.end()) return std::nullopt;
              return found->second;
            },
            native_host::Registry{
                [this](std::string_view key, const fs::path& value) {
                  // Stands for a key without write permission. The exception text matters: it
                  // reappears after the " - " in the failure lines.
                  if (failing_keys.contains(std::string(key))) {
                    throw std::runtime_error("access denied");
                  }
                  // Assignment overwrites, so registering again points an existing key at the new
                  // manifest instead of failing.
                  registry[std::string(key)] = value;
                },
                [this](std::string_view key) -> std::optional<fs::path> {
                  // Reading ignores failing_keys, so a key that cannot be changed can still be
                  // found and its target examined.
                  const auto found = registry.find(std::string(key));
                  if (found == registry.end()) return std::nullopt;
                  return found->second;
                },
                [this](std::string_view key) {
                  // The check comes before the erase, so a key that refuses removal is still in
                  // the map afterwards.
                  if (failing_keys.contains(std::string(key))) {
                    throw std::runtime_error("access denied");
                  }
                  // A map erases zero or one entry, so the answer is true only if the key was
                  // there. Removal of an absent key is no error.
                  return registry.erase(std::string(key)) > 0;
                }}};
  }

  // Worked out here independently of get_manifest_path, so that ManifestExecutable can compare the
  // two.
  fs::path manifest_path() const { return install / "com.ostrelo.service.json"; }
  std::string manifest_bytes() const { return read_text(manifest_path()); }
  Json written_manifest() const { return Json::parse(manifest_bytes()); }

  // Must stay the first of these members: install and home are initialised from data.root(), and
  // members are initialised in order of declaration.
  TempDataDir data;
  fs::path install = data.root() / "install";
  fs::path home = data.root() / "home";
  // Starts empty, so without further setup XDG_CONFIG_HOME counts as unset and Linux browser
  // folders are sought under home/.config.
  std::map<std::string, std::string> environment;
  // Keys for which writing and removing throw. Tests may add to it between two calls to let the
  // first succeed and the second fail.
  std::set<std::string> failing_keys;
  std::map<std::string, fs::path> registry;
};

// A row of the merge table. The old manifest is raw text rather than Json so that a row can hold
// broken JSON or the wrong kind of value.
struct MergeCase {
  const char* name;
  std::optional<std::string> old_manifest;  // nothing: no manifest yet
  std::vector<Json> registrations;          // in order
  std::vector<std::string> allowed;         // after the last one
};

// Lets the test framework print the row's name in a failure message instead of its raw bytes.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class IdMerge : public Registration, public testing::WithParamInterface<MergeCase> {};

// Registrations in a row run one after another on the same manifest file, so each starts from the
// list the one before has saved. Only the state after the last is compared. The row second_browser
// registers the placeholder, A and B: the placeholder disappears when A arrives, and B then goes
// in front, giving B, A.
TEST_P(IdMerge, NewIdFirstThenTheOldOnesOnceWithoutPlaceholders) {
  if (GetParam().old_manifest) write_bytes(manifest_path(), *GetParam().old_manifest);
  Json result;
  for (const Json& id : GetParam().registrations) {
    result = native_host::register_extension(machine(Os::other), id);
  }
  // Stops here on a refusal, since the members read below would be missing. A row needs at least
  // one registration, otherwise the result is still null and has no "ok" to read.
  ASSERT_TRUE(result["ok"].get<bool>()) << result;
  // Arrays compare element by element, so the order is checked along with the contents.
  EXPECT_EQ(result["allowedExtensions"], Json(GetParam().allowed));
  EXPECT_EQ(result["extensionId"], GetParam().allowed.front());

  const Json written = written_manifest();
  EXPECT_EQ(written["allowed_extensions"], Json(GetParam().allowed));
  Json origins = Json::array();
  for (const auto& id : GetParam().allowed) origins.push_back("chrome-extension://" + id + "/");
  EXPECT_EQ(written["allowed_origins"], origins);
}

const std::string kPlaceholder(native_host::kPlaceholderId);

// Old origins are taken before old extensions, hence B, D, C in origins_before_extensions. In the
// prefixes row, "C///" loses its prefix and slashes, the bare prefix becomes empty and drops out,
// F sheds two prefixes and the old B is not repeated, leaving B, C, F. Blanks are trimmed from a
// registering id but not from an old one, so " E" is dropped. One list of the wrong kind discards
// both, while entries of other kinds inside a proper list are turned into text, such as 42 into
// "42".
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

// Twenty registrations must be more than kMaxAllowedIds, because the second half of the test
// depends on id0 having fallen off the end.
TEST_F(Registration, KeepsTheRegisteringIdAndTheFifteenMostRecentOthers) {
  std::vector<std::string> newest_first;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "id" + std::to_string(i);
    native_host::register_extension(machine(Os::other), id);
    // Inserting at the front builds the same newest-first order the manifest uses: id19 leads and
    // id0 is last.
    newest_first.insert(newest_first.begin(), id);
  }
  // Cuts the oldest ids from the back. With a limit of sixteen, id19 down to id4 would remain.
  newest_first.resize(native_host::kMaxAllowedIds);
  EXPECT_EQ(written_manifest()["allowed_extensions"], Json(newest_first));
  EXPECT_EQ(written_manifest()["allowed_origins"].size(), native_host::kMaxAllowedIds);

  // A dropped id that registers again comes first, and the oldest kept one makes room.
  const Json again = native_host::register_extension(machine(Os::other), "id0");
  std::vector<std::string> expected{"id0"};
  // Leaves out the last kept id, because id0 takes a place while the length stays at the limit.
  // With sixteen that gives id0 followed by id19 down to id5.
  expected.insert(expected.end(), newest_first.begin(), newest_first.end() - 1);
  EXPECT_EQ(again["allowedExtensions"], Json(expected));
}

// A row of the refusal table. The id is a Json value because callers may send any JSON kind, not
// just text.
struct RefusalCase {
  const char* name;
  Json id;
  // Tells apart two kinds of refusal: an exception for a filled value that is no text, and a
  // dictionary with "ok" false for the rest.
  bool server_error;  // refused with a failure rather than the refusal dictionary
  // Rows that leave this out expect the answer for a missing id. Rows with text that cannot be an
  // id pass kInvalid instead.
  std::string error = "extension_id is required";  // the refusal dictionary's
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const std::string kInvalid = "invalid extension_id";

class RefusedId : public Registration, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedId, WritesNothingAndTouchesNoBrowser) {
  // A known old manifest makes an unwanted rewrite visible, since its bytes would change even if
  // the same id were kept.
  const std::string old = R"({"allowed_extensions": ["A"]})";
  write_bytes(manifest_path(), old);
  fs::create_directories(data.config_home() / "google-chrome");
  LogCapture log;
  // The three systems run in turn without cleaning up between them, so the checks after the loop
  // cover whatever any of them might have left.
  for (const Os os : {Os::windows, Os::macos, Os::other}) {
    if (GetParam().server_error) {
      EXPECT_THROW(native_host::register_extension(machine(os), GetParam().id),
                   std::invalid_argument);
    } else {
      // Compares the whole object, so a refusal carries no further members such as a manifest path
      // or registry lines.
      EXPECT_EQ(native_host::register_extension(machine(os), GetParam().id),
                (Json{{"ok", false}, {"error", GetParam().error}}));
    }
  }
  EXPECT_EQ(manifest_bytes(), old);
  // The full listing also catches a temporary file left in the folder.
  EXPECT_THAT(file_names(install), ElementsAre("OstreloService", "com.ostrelo.service.json"));
  EXPECT_THAT(registry, IsEmpty());
  EXPECT_FALSE(fs::exists(home / "Library"));
  EXPECT_FALSE(fs::exists(data.config_home() / "google-chrome" / "NativeMessagingHosts"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Values that count as empty (null, false, 0, 0.0, empty text, list or object) are treated as a
// missing id, whereas true, 7 or a filled list throws. Length is checked at its edge: 129
// characters are refused here, and IdMerge accepts 128. In " ab cd " the outer blanks would be
// trimmed, but the inner one remains and makes it invalid. The nul row gives the length 5
// explicitly, because the text would otherwise end at the zero byte.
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
  // Goes into the expected JSON unescaped, so the test root must not contain characters that JSON
  // writes as escapes.
  const std::string exe = (install / "OstreloService").string();
  // Runs the same manifest with both line break styles. The second pass overwrites the first file,
  // so it also covers replacing an existing manifest.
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
    // The literal above has plain line feeds, so they are expanded to the style of the system
    // under test before comparing.
    std::string with_breaks;
    for (const char c : expected) {
      with_breaks += c == '\n' ? std::string(line_break) : std::string(1, c);
    }
    // The literal stops at the closing brace, so the manifest must end without a final line break.
    EXPECT_EQ(manifest_bytes(), with_breaks);
  }
  EXPECT_THAT(file_names(install), ElementsAre("OstreloService", "com.ostrelo.service.json"))
      << "no temporary file is left behind";
}

// A row says which executables lie in the folder, which of them is running and which one the
// manifest must name.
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

// Checks get_exe_path and the written "path" against the same expectation, since the browser
// starts whatever the manifest names.
TEST_P(ManifestExecutable, IsThePackagedExecutableBesideTheRunningOne) {
  // Removes the executable the fixture made, so that just the files of the row are present.
  // Without this the console_alone row would find a service beside it.
  fs::remove(install / "OstreloService");
  for (const auto& file : GetParam().files) write_bytes(install / file, "executable");
  const auto host = machine(GetParam().os, GetParam().running);
  EXPECT_EQ(native_host::get_exe_path(host), install / GetParam().named);
  // The manifest's own place does not depend on which executable runs, so the console and the
  // service in one folder share one manifest.
  EXPECT_EQ(native_host::get_manifest_path(host), manifest_path());
  native_host::write_manifest(host, {"A"});
  EXPECT_EQ(written_manifest()["path"], (install / GetParam().named).string());
}

// The service is preferred when it lies beside the running console, and the running program is
// named otherwise. On Windows the file must be called OstreloService.exe: in the last row a file
// without the ending does not count, and the console stays the named one.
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

// A failure at one key must not stop the later ones or turn the whole registration into a failure,
// so the failing key is the middle one.
TEST_F(Registration, WindowsPointsTheThreeKeysAndReportsEachOnItsOwn) {
  failing_keys.insert(kEdgeKey);
  LogCapture log;
  const Json result = native_host::register_extension(machine(Os::windows), "A");
  // The lines come in the fixed order Chrome, Edge, Chromium. The part after " - " is the message
  // of the caught exception.
  EXPECT_EQ(result["registry"], Json::array({"OK: " + kChromeKey,
                                             "FAIL: " + kEdgeKey + " - access denied",
                                             "OK: " + kChromiumKey}));
  EXPECT_TRUE(result["ok"].get<bool>());
  // Comparing the whole map also shows that no Firefox key is made, because "A" is not a Firefox
  // id.
  EXPECT_EQ(registry, (std::map<std::string, fs::path>{{kChromeKey, manifest_path()},
                                                       {kChromiumKey, manifest_path()}}));
  EXPECT_FALSE(fs::exists(home / "Library"));
  // The manifest is logged as written before the registration is logged as complete. The list is
  // exact, so an additional INFO line would fail here.
  EXPECT_THAT(log.messages("INFO"),
              ElementsAre("[NativeHost] manifest 写入: " + manifest_path().string(),
                          "[NativeHost] 注册完成: extension=A, 共 1 个扩展, manifest=" +
                              manifest_path().string()));
}

// A row describes the browser folders found beforehand and the result lines expected, in order.
struct CopyCase {
  const char* name;
  Os os;
  // No value leaves the variable unset, while empty text sets it to nothing. Both lead to
  // home/.config, but by different conditions.
  std::optional<std::string> xdg_config_home;  // "{root}" stands for the test root
  std::vector<std::string> present;  // folders made beforehand, relative to the test root
  // A file is written here in every row. Rows without a blocked browser use the name "unrelated",
  // which is in nobody's way.
  std::string blocked;  // a copy folder that is a file instead
  std::vector<std::string> lines;  // "OK"/"FAIL" and the copy folder, relative to the root
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class ManifestCopies : public Registration, public testing::WithParamInterface<CopyCase> {};

TEST_P(ManifestCopies, AFailingFolderGetsItsLineAndTheOthersAreWritten) {
  if (auto value = GetParam().xdg_config_home) {
    // The marker "{root}" is six characters long, hence the 6. The real root is known only at run
    // time, so the table cannot hold it. A value without the marker, such as "config", stays
    // relative.
    if (value->starts_with("{root}")) value->replace(0, 6, data.root().string());
    environment["XDG_CONFIG_HOME"] = *value;
  }
  for (const auto& folder : GetParam().present) fs::create_directories(data.root() / folder);
  // In linux_installed_browsers_only this creates config/chromium as the parent of the blocking
  // file. That is why Chromium gets a FAIL line there although it is not among the folders listed
  // as present.
  write_bytes(data.root() / GetParam().blocked, "in the way");

  const Json result = native_host::register_extension(machine(GetParam().os), "A");
  EXPECT_TRUE(result["ok"].get<bool>());
  // A fatal check, because the loop below indexes the answer by the row's count.
  ASSERT_EQ(result["registry"].size(), GetParam().lines.size()) << result["registry"];
  for (std::size_t i = 0; i < GetParam().lines.size(); ++i) {
    const std::string& expected = GetParam().lines[i];
    const bool ok = expected.starts_with("OK ");
    // Splits at the first blank only, since the macOS folders contain blanks themselves: in "FAIL
    // home/Library/Application Support/..." the path starts at position 5.
    const fs::path copy = data.root() / expected.substr(expected.find(' ') + 1) /
                          "com.ostrelo.service.json";
    const std::string line = result["registry"][i].get<std::string>();
    if (ok) {
      EXPECT_EQ(line, "OK: " + copy.string());
      // A browser's copy must be byte-identical to the manifest beside the executable.
      EXPECT_EQ(read_text(copy), manifest_bytes());
      EXPECT_THAT(file_names(copy.parent_path()), ElementsAre("com.ostrelo.service.json"));
    } else {
      // Just the start is compared, because the reason comes from the operating system and its
      // wording varies.
      EXPECT_TRUE(line.starts_with("FAIL: " + copy.string() + " - ")) << line;
    }
  }
  // Outside Windows the browsers are reached by copies alone, so the registry callbacks must not
  // have written anything.
  EXPECT_THAT(registry, IsEmpty());
}

const std::string kMacBase = "home/Library/Application Support/";

// On macOS the folders are created without any sign of the browser, so five lines appear from an
// empty tree. On Linux a browser is served only if its configuration folder exists, which is why
// linux_no_browser expects no lines. Relative and empty values of XDG_CONFIG_HOME fall back to
// home/.config.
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
                  "OK " + kMacBase + "BraveSoftware/Brave-Browser/NativeMessagingHosts",
                  "OK " + kMacBase + "Vivaldi/NativeMessagingHosts"}},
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
                  "config/BraveSoftware/Brave-Browser", "config/vivaldi"},
                 "unrelated",
                 {"OK config/google-chrome/NativeMessagingHosts",
                  "OK config/chromium/NativeMessagingHosts",
                  "OK config/microsoft-edge/NativeMessagingHosts",
                  "OK config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
                  "OK config/vivaldi/NativeMessagingHosts"}},
        CopyCase{"linux_vivaldi_alone",
                 Os::other,
                 "{root}/config",
                 {"config/vivaldi"},
                 "unrelated",
                 {"OK config/vivaldi/NativeMessagingHosts"}},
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

// The manifest beside the executable has to be written first: if browsers were pointed at it
// before, a failed write would leave them with a path to nothing usable.
TEST_F(Registration, AManifestThatCannotBeWrittenStopsBeforeAnyBrowserIsTouched) {
  fs::create_directories(manifest_path());  // a folder where the file should be
  fs::create_directories(data.config_home() / "google-chrome");
  // Makes the Chrome folder above discoverable, so a copy made too early on Linux would show up in
  // the checks below.
  environment["XDG_CONFIG_HOME"] = data.config_home().string();
  for (const Os os : {Os::windows, Os::macos, Os::other}) {
    EXPECT_THROW(native_host::register_extension(machine(os), "A"), std::exception);
    // Start-up must fail as well rather than take the folder for an existing manifest and return
    // quietly.
    EXPECT_THROW(native_host::register_at_startup(machine(os)), std::exception);
  }
  EXPECT_THAT(registry, IsEmpty());
  EXPECT_FALSE(fs::exists(home / "Library"));
  EXPECT_FALSE(fs::exists(data.config_home() / "google-chrome" / "NativeMessagingHosts"));
  // The second name is the folder made above. No temporary file may remain from the six failed
  // attempts.
  EXPECT_THAT(file_names(install), ElementsAre("OstreloService", "com.ostrelo.service.json"));
}

// Start-up returns a result when it has registered something and an empty optional when a manifest
// was already there.
TEST_F(Registration, StartUpRegistersThePlaceholderOnlyWithoutAManifest) {
  LogCapture log;
  const auto first = native_host::register_at_startup(machine(Os::windows));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["allowedExtensions"], Json::array({kPlaceholder}));
  EXPECT_EQ(written_manifest()["allowed_origins"],
            Json::array({"chrome-extension://" + kPlaceholder + "/"}));
  // Three lines and none for Firefox, since the placeholder is not a Firefox id.
  EXPECT_EQ((*first)["registry"],
            Json::array({"OK: " + kChromeKey, "OK: " + kEdgeKey, "OK: " + kChromiumKey}));
  EXPECT_THAT(log.messages("INFO"),
              ElementsAre("[NativeHost] manifest 写入: " + manifest_path().string(),
                          "[NativeHost] 注册完成: extension=" + kPlaceholder +
                              ", 共 1 个扩展, manifest=" + manifest_path().string()));

  // A manifest that names an older location stays as it is, and nothing is pointed anew.
  const std::string old = R"({"path": "/old/place/OstreloService"})";
  write_bytes(manifest_path(), old);
  // Emptied so that any key set by the second start would be noticed; the values from the first
  // start would hide it.
  registry.clear();
  EXPECT_FALSE(native_host::register_at_startup(machine(Os::windows)));
  EXPECT_EQ(manifest_bytes(), old);
  EXPECT_THAT(registry, IsEmpty());
}

// Compares the dumped text, so the order of the members counts too. The id is answered trimmed,
// and "registry" is an empty list because no browser folder exists under home.
TEST_F(Registration, RegistrationAnswersTheResultDictionaryInOrder) {
  const Json result = native_host::register_extension(machine(Os::other), "  A ");
  EXPECT_EQ(result.dump(), R"({"ok":true,"hostName":"com.ostrelo.service","manifestPath":")" +
                               manifest_path().string() +
                               R"(","extensionId":"A","allowedExtensions":["A"],"registry":[]})");
}

const std::string kFirefoxKey =
    "SOFTWARE\\Mozilla\\NativeMessagingHosts\\com.ostrelo.service";
const std::string kChromiumStyleId = "abcdefghijklmnopabcdefghijklmnop";
const std::string kUuidId = "{0f8fad5b-d9cb-469f-a165-70867728950e}";

// A row for is_firefox_id, which decides whether a Firefox manifest is written and which ids it
// lists.
struct FirefoxIdCase {
  const char* name;
  std::string id;
  bool firefox;
};

void PrintTo(const FirefoxIdCase& c, std::ostream* os) { *os << c.name; }

// Needs no Registration fixture, as the check works on the text alone and touches no files or
// keys.
class FirefoxId : public testing::TestWithParam<FirefoxIdCase> {};

TEST_P(FirefoxId, IsAnEmailLikeNameOrABracedUuid) {
  EXPECT_EQ(native_host::is_firefox_id(GetParam().id), GetParam().firefox);
}

// Two shapes are accepted. The first has exactly one @ with at least one character after it,
// though the part before may be empty. The second is a UUID in braces with groups of 8, 4, 4, 4
// and 12 hex digits in either case: uuid_short_group has 10 digits in the last group and fails, as
// does the one ending in g.
INSTANTIATE_TEST_SUITE_P(
    Table, FirefoxId,
    testing::Values(FirefoxIdCase{"email_like", "ostrelo@example.org", true},
                    FirefoxIdCase{"no_name_before_the_at", "@example", true},
                    FirefoxIdCase{"upper_case_and_punctuation", "My-Add_on.1@Example.ORG", true},
                    FirefoxIdCase{"braced_uuid", kUuidId, true},
                    FirefoxIdCase{"braced_uuid_upper_case", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", true},
                    FirefoxIdCase{"chromium_id", kChromiumStyleId, false},
                    FirefoxIdCase{"placeholder", std::string(native_host::kPlaceholderId), false},
                    FirefoxIdCase{"nothing_after_the_at", "ostrelo@", false},
                    FirefoxIdCase{"two_ats", "a@b@c", false},
                    FirefoxIdCase{"brace_in_an_email", "a{b}@c", false},
                    FirefoxIdCase{"uuid_without_braces", "0f8fad5b-d9cb-469f-a165-70867728950e", false},
                    FirefoxIdCase{"uuid_short_group", "{0f8fad5b-d9cb-469f-a165-7086772895}", false},
                    FirefoxIdCase{"uuid_not_hex", "{0f8fad5b-d9cb-469f-a165-70867728950g}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, FirefoxManifestHoldsOnlyItsMembersAndItsIdsInOrder) {
  const std::string exe = (install / "OstreloService").string();
  native_host::register_extension(machine(Os::other), kUuidId);
  native_host::register_extension(machine(Os::other), kChromiumStyleId);
  const Json result = native_host::register_extension(machine(Os::other), "b@example.org");
  ASSERT_EQ(result["allowedExtensions"], Json::array({"b@example.org", kChromiumStyleId, kUuidId}));

  const fs::path firefox = home / ".mozilla" / "native-messaging-hosts" / "com.ostrelo.service.json";
  // Compared as text to prove that allowed_origins is absent, not merely empty, in the manifest
  // for Firefox.
  EXPECT_EQ(read_text(firefox), R"({
  "name": "com.ostrelo.service",
  "description": "Ostrelo Companion Service - auto-start host",
  "path": ")" + exe + R"(",
  "type": "stdio",
  "allowed_extensions": [
    "b@example.org",
    "{0f8fad5b-d9cb-469f-a165-70867728950e}"
  ]
})");
  EXPECT_EQ(result["registry"], Json::array({"OK: " + firefox.string()}));
  // The manifest beside the executable keeps both lists with every id.
  EXPECT_EQ(written_manifest()["allowed_extensions"], result["allowedExtensions"]);
  // The origins are built from the complete list, so the two Firefox ids have an entry here as
  // well.
  EXPECT_EQ(written_manifest()["allowed_origins"].size(), 3u);
  EXPECT_THAT(file_names(firefox.parent_path()), ElementsAre("com.ostrelo.service.json"));
}

// A row gives the place of the Firefox manifest on one system and the complete result lines.
struct FirefoxPlaceCase {
  const char* name;
  Os os;
  std::string manifest;        // relative to the test root
  std::vector<std::string> lines;  // the result lines, "{root}" for the test root
};

void PrintTo(const FirefoxPlaceCase& c, std::ostream* os) { *os << c.name; }

class FirefoxPlace : public Registration, public testing::WithParamInterface<FirefoxPlaceCase> {};

TEST_P(FirefoxPlace, FollowsThePartsLinesAndIsWrittenWhereFirefoxLooks) {
  const Json result = native_host::register_extension(machine(GetParam().os), "b@example.org");
  const fs::path firefox = data.root() / GetParam().manifest;
  std::vector<std::string> lines;
  for (std::string line : GetParam().lines) {
    // Replaces the marker by the real root. Windows lines name keys and have no marker, so they
    // pass through unchanged.
    if (const auto at = line.find("{root}"); at != std::string::npos) line.replace(at, 6, data.root().string());
    lines.push_back(line);
  }
  EXPECT_EQ(result["registry"], Json(lines));
  EXPECT_EQ(Json::parse(read_text(firefox))["allowed_extensions"], Json::array({"b@example.org"}));
  // The lookup function must agree with where registration wrote the file, because a caller asking
  // for the path would otherwise look elsewhere.
  EXPECT_EQ(native_host::get_firefox_manifest_path(machine(GetParam().os)), firefox);
  if (GetParam().os == Os::windows) {
    // Firefox and Chrome must be pointed at different files, since their manifests have different
    // members.
    EXPECT_EQ(registry.at(kFirefoxKey), firefox);
    EXPECT_EQ(registry.at(kChromeKey), manifest_path());
  }
}

// The Firefox line comes last on the three systems. On Windows its manifest has the same file name
// as the main one, so it needs the subfolder "firefox" to keep the two from overwriting each
// other.
INSTANTIATE_TEST_SUITE_P(
    Table, FirefoxPlace,
    testing::Values(
        // Firefox is often installed after the service: its folder is made.
        FirefoxPlaceCase{"linux_without_firefox_folder", Os::other,
                         "home/.mozilla/native-messaging-hosts/com.ostrelo.service.json",
                         {"OK: {root}/home/.mozilla/native-messaging-hosts/com.ostrelo.service.json"}},
        FirefoxPlaceCase{"macos", Os::macos,
                         kMacBase + "Mozilla/NativeMessagingHosts/com.ostrelo.service.json",
                         {"OK: {root}/" + kMacBase + "Google/Chrome/NativeMessagingHosts/com.ostrelo.service.json",
                          "OK: {root}/" + kMacBase + "Microsoft Edge/NativeMessagingHosts/com.ostrelo.service.json",
                          "OK: {root}/" + kMacBase + "Chromium/NativeMessagingHosts/com.ostrelo.service.json",
                          "OK: {root}/" + kMacBase +
                              "BraveSoftware/Brave-Browser/NativeMessagingHosts/com.ostrelo.service.json",
                          "OK: {root}/" + kMacBase + "Vivaldi/NativeMessagingHosts/com.ostrelo.service.json",
                          "OK: {root}/" + kMacBase + "Mozilla/NativeMessagingHosts/com.ostrelo.service.json"}},
        FirefoxPlaceCase{"windows_beside_the_executable", Os::windows,
                         "install/firefox/com.ostrelo.service.json",
                         {"OK: " + kChromeKey, "OK: " + kEdgeKey, "OK: " + kChromiumKey, "OK: " + kFirefoxKey}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, AFirefoxKeyOrFileThatCannotBeWrittenGetsItsFailureLine) {
  // Only the key fails here, so the failure line names the key. In the Linux half below there is
  // no key, and the line names the file instead.
  failing_keys.insert(kFirefoxKey);
  const Json keyless = native_host::register_extension(machine(Os::windows), "b@example.org");
  EXPECT_EQ(keyless["registry"].back(), "FAIL: " + kFirefoxKey + " - access denied");
  EXPECT_TRUE(keyless["ok"].get<bool>());

  const fs::path linux_place = home / ".mozilla" / "native-messaging-hosts";
  // A file in place of the folder makes creating the folder fail, while its parent .mozilla
  // exists.
  write_bytes(linux_place, "a file where the folder should be");
  const Json fileless = native_host::register_extension(machine(Os::other), "b@example.org");
  const std::string line = fileless["registry"].back().get<std::string>();
  EXPECT_TRUE(line.starts_with("FAIL: " + (linux_place / "com.ostrelo.service.json").string() + " - ")) << line;
  // A failed Firefox manifest does not undo the registration, because the manifest beside the
  // executable was written before it.
  EXPECT_TRUE(fileless["ok"].get<bool>());
}

TEST_F(Registration, WithoutAFirefoxIdNoFirefoxManifestIsLeft) {
  const fs::path linux_firefox = home / ".mozilla" / "native-messaging-hosts" / "com.ostrelo.service.json";
  const fs::path windows_firefox = install / "firefox" / "com.ostrelo.service.json";
  // The placeholder and Chromium ids alone: nothing for Firefox, and no line for it.
  EXPECT_EQ(native_host::register_extension(machine(Os::other), kChromiumStyleId)["registry"], Json::array());
  EXPECT_FALSE(fs::exists(linux_firefox));
  // Not even an empty folder may be created when there is no Firefox id to serve.
  EXPECT_FALSE(fs::exists(home / ".mozilla"));

  // A Firefox id that leaves the list (here: the manifest beside the executable was
  // replaced) takes its stale Firefox manifest, and on Windows its key, with it.
  for (const Os os : {Os::other, Os::windows}) {
    SCOPED_TRACE(static_cast<int>(os));
    // Old ids are read from this file, so deleting it starts the list anew. Otherwise ids from the
    // earlier pass would be merged in.
    fs::remove(manifest_path());
    native_host::register_extension(machine(os), "b@example.org");
    // Confirms that there is something to remove; without it, the check for absence below could
    // pass for the wrong reason.
    ASSERT_TRUE(fs::exists(native_host::get_firefox_manifest_path(machine(os))));
    fs::remove(manifest_path());
    const Json result = native_host::register_extension(machine(os), kChromiumStyleId);
    EXPECT_FALSE(fs::exists(native_host::get_firefox_manifest_path(machine(os))));
    EXPECT_FALSE(result["registry"].dump().find("Mozilla") != std::string::npos) << result["registry"];
  }
  EXPECT_FALSE(registry.contains(kFirefoxKey));
  // The subfolder made for the Firefox manifest goes too once the file is removed.
  EXPECT_FALSE(fs::exists(windows_firefox.parent_path()));

  // Another installation's Firefox manifest is left to that installation.
  const std::string other = R"({"name": "com.ostrelo.service", "path": "/elsewhere/OstreloService",
                                 "allowed_extensions": ["c@example.org"]})";
  // This manifest names an executable elsewhere, unlike the stale ones above, and so must survive
  // a registration without Firefox ids.
  write_bytes(linux_firefox, other);
  native_host::register_extension(machine(Os::other), kChromiumStyleId);
  EXPECT_EQ(read_text(linux_firefox), other);
}

// The manifest another copy of the service wrote, as the browsers are pointed at it now.
std::string other_copys_manifest(const std::vector<std::string>& ids) {
  // Uses the program's own writer, so the text has the real layout with both lists filled. The
  // path differs from the test installation's, which marks it as belonging to another copy.
  return native_host::manifest_text(native_host::manifest("/old/place/OstreloService", ids), Os::other);
}

// Covers moving to a new folder: the new copy has no manifest, but the registry still leads to the
// old one, whose ids must not be lost.
TEST_F(Registration, ACopyWithoutAManifestKeepsTheIdsTheBrowsersAllowNow) {
  const fs::path old_manifest = data.root() / "old place" / "com.ostrelo.service.json";
  write_bytes(old_manifest, other_copys_manifest({"A", "b@example.org"}));
  registry[kChromeKey] = old_manifest;
  // Two keys lead to the same file, yet its ids must be taken over once. The Chromium key is left
  // unset to show that a missing key is passed over.
  registry[kEdgeKey] = old_manifest;
  LogCapture log;

  const auto result = native_host::register_at_startup(machine(Os::windows));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["allowedExtensions"], Json::array({"A", "b@example.org"}));
  // The first inherited id plays the part of the registering one, so the inherited order is kept.
  EXPECT_EQ((*result)["extensionId"], "A");
  EXPECT_EQ(written_manifest()["path"], (install / "OstreloService").string());
  EXPECT_EQ(registry.at(kChromeKey), manifest_path());
  // One of the inherited ids is a Firefox id, so start-up also sets up the Firefox manifest and
  // key, although neither existed before.
  EXPECT_EQ(registry.at(kFirefoxKey), install / "firefox" / "com.ostrelo.service.json");
  EXPECT_THAT(log.messages("INFO"), testing::Contains("[NativeHost] 沿用已注册的扩展 ID: " + old_manifest.string()));
}

// A row gives manifests already lying in browser folders and the ids start-up must take from them.
struct InheritCase {
  const char* name;
  Os os;
  std::map<std::string, std::string> files;  // relative to the test root: content
  std::vector<std::string> allowed;
};

void PrintTo(const InheritCase& c, std::ostream* os) { *os << c.name; }

class StartUpIds : public Registration, public testing::WithParamInterface<InheritCase> {};

TEST_P(StartUpIds, ComeFromTheManifestsInUseOrAreThePlaceholder) {
  // The rows spell out paths beginning with config/, so config_home() has to be that folder under
  // the test root for the Linux copies to be found.
  environment["XDG_CONFIG_HOME"] = data.config_home().string();
  for (const auto& [path, content] : GetParam().files) write_bytes(data.root() / path, content);
  const auto result = native_host::register_at_startup(machine(GetParam().os));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["allowedExtensions"], Json(GetParam().allowed));
  // The saved list must match the answer, since the next registration builds on the file.
  EXPECT_EQ(written_manifest()["allowed_extensions"], Json(GetParam().allowed));
}

const std::string kChromiumCopy = "config/chromium/NativeMessagingHosts/com.ostrelo.service.json";
const std::string kLinuxFirefox = "home/.mozilla/native-messaging-hosts/com.ostrelo.service.json";

INSTANTIATE_TEST_SUITE_P(
    Table, StartUpIds,
    testing::Values(
        InheritCase{"nothing_registered", Os::other, {}, {kPlaceholder}},
        InheritCase{"linux_copy", Os::other, {{kChromiumCopy, other_copys_manifest({"A", "B"})}}, {"A", "B"}},
        InheritCase{"linux_copy_then_firefox", Os::other,
                    {{kChromiumCopy, other_copys_manifest({"A"})},
                     {kLinuxFirefox, R"({"allowed_extensions": ["b@example.org", "A"]})"}},
                    {"A", "b@example.org"}},
        InheritCase{"macos_copy", Os::macos,
                    {{kMacBase + "Microsoft Edge/NativeMessagingHosts/com.ostrelo.service.json",
                      other_copys_manifest({"A"})}},
                    {"A"}},
        InheritCase{"only_the_placeholder_there", Os::other,
                    {{kChromiumCopy, other_copys_manifest({kPlaceholder})}}, {kPlaceholder}},
        InheritCase{"no_valid_id_there", Os::other,
                    {{kChromiumCopy, R"({"allowed_extensions": ["a b", "<x>"]})"}}, {kPlaceholder}},
        InheritCase{"not_json", Os::other, {{kChromiumCopy, "{\"allowed_extensions\": [\"A\""}}, {kPlaceholder}},
        // Windows reads the files the keys name, never copies.
        InheritCase{"windows_without_keys", Os::windows, {{kChromiumCopy, other_copys_manifest({"A"})}},
                    {kPlaceholder}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, UnregisterOnWindowsRemovesTheKeysAndFilesOfThisCopyOnly) {
  native_host::register_extension(machine(Os::windows), "b@example.org");
  // Edge is pointed at another installation meanwhile, which keeps its key.
  const fs::path elsewhere = data.root() / "elsewhere" / "com.ostrelo.service.json";
  // Set directly in the map, as another installer would do it. Unregistering must look at a key's
  // target and not merely at whether the key exists.
  registry[kEdgeKey] = elsewhere;
  LogCapture log;

  const native_host::Unregistration done = native_host::unregister(machine(Os::windows));
  const std::string firefox = (install / "firefox" / "com.ostrelo.service.json").string();
  // Keys go first, then the Firefox manifest, then the main one. Edge is missing because its key
  // leads elsewhere, and being skipped is not reported as a failure.
  EXPECT_THAT(done.removed, ElementsAre(kChromeKey, kChromiumKey, kFirefoxKey, firefox, manifest_path().string()));
  EXPECT_THAT(done.failed, IsEmpty());
  EXPECT_EQ(registry, (std::map<std::string, fs::path>{{kEdgeKey, elsewhere}}));
  // The firefox subfolder has to be gone as well, or it would appear in this listing.
  EXPECT_THAT(file_names(install), ElementsAre("OstreloService"));
  std::vector<std::string> lines;
  for (const auto& what : done.removed) lines.push_back("[NativeHost] 已移除: " + what);
  // One log line per removed item, in the order of the returned list.
  EXPECT_EQ(log.messages("INFO"), lines);

  // A second run finds nothing left.
  EXPECT_THAT(native_host::unregister(machine(Os::windows)).removed, IsEmpty());
}

TEST_F(Registration, UnregisterOnLinuxRemovesTheCopiesThatNameThisExecutable) {
  environment["XDG_CONFIG_HOME"] = data.config_home().string();
  // Creating these folders is what makes the three browsers count as installed, so the
  // registration below writes a copy to each.
  for (const char* browser : {"google-chrome", "chromium", "vivaldi"}) {
    fs::create_directories(data.config_home() / browser);
  }
  native_host::register_extension(machine(Os::other), "b@example.org");
  const fs::path chromium = data.root() / kChromiumCopy;
  const std::string other = other_copys_manifest({"A"});
  // Overwrites Chromium's copy with a manifest naming another executable, as if a second
  // installation had registered since.
  write_bytes(chromium, other);
  const fs::path firefox = data.root() / kLinuxFirefox;

  const native_host::Unregistration done = native_host::unregister(machine(Os::other));
  // Chromium's copy is passed over between Chrome and Vivaldi, and the manifest beside the
  // executable is removed last.
  EXPECT_THAT(done.removed,
              ElementsAre((data.config_home() / "google-chrome" / "NativeMessagingHosts" / "com.ostrelo.service.json").string(),
                          (data.config_home() / "vivaldi" / "NativeMessagingHosts" / "com.ostrelo.service.json").string(),
                          firefox.string(), manifest_path().string()));
  EXPECT_EQ(read_text(chromium), other);
  EXPECT_FALSE(fs::exists(firefox));
  EXPECT_THAT(file_names(install), ElementsAre("OstreloService"));
}

TEST_F(Registration, UnregisterReportsWhatCannotBeRemovedAndGoesOn) {
  native_host::register_extension(machine(Os::windows), "A");
  // Added after registering, because the key must have been written first for its removal to be
  // attempted and fail.
  failing_keys.insert(kEdgeKey);
  const native_host::Unregistration done = native_host::unregister(machine(Os::windows));
  // A failure entry is the key and the reason without the "FAIL: " that registration puts in
  // front.
  EXPECT_THAT(done.failed, ElementsAre(kEdgeKey + " - access denied"));
  // Removal carries on with Chromium and the main manifest after the failure at Edge. No Firefox
  // entries appear, since "A" never led to any.
  EXPECT_THAT(done.removed, ElementsAre(kChromeKey, kChromiumKey, manifest_path().string()));
}

}  // namespace
}  // namespace ostrelo
