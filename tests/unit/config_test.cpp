/*
 * Exercises Config against a config.json in a temporary data directory, and the choice of that
 * directory for each platform. Most ConfigStore tests follow one path: write_raw lays down the
 * file, constructing Config loads it, set changes memory, save writes it back, and the test reads
 * the file or a second Config. The order matters, because loading happens in the constructor: the
 * file must exist before it, and a LogCapture must be made before the step whose messages are
 * checked. The DataDir tests need no files, since they hand data_dir_for a lookup over a map in
 * place of the real environment.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/json_text.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

// The order counts as well as the names: the tests compare whole key lists, and a saved file must
// list these keys first, in this sequence.
const char* const kTableKeys[] = {
    "host",          "port",          "voice",         "rate",
    "pitch",         "volume",        "cache_subtitles", "cache_tts_audio",
    "log_level",     "fish_engine_port", "github_mirror", "translation_provider",
    "deepl_api_key", "deepl_api_host", "baidu_app_id",  "baidu_app_key"};

// Keys come out in the object's own iteration order, so comparing two of these lists checks order
// and completeness together.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> table_keys() { return {std::begin(kTableKeys), std::end(kTableKeys)}; }

class ConfigStore : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with its own data
  // directory.
  TempDataDir data;
  std::filesystem::path config_file() const { return data.data_dir() / "config.json"; }
  // The directory is created first because ofstream does not create parent folders. Binary mode
  // keeps line endings such as \r\n as given, and the temporary stream closes at the end of the
  // statement, so the text is on disk before a Config reads it.
  void write_raw(const std::string& text) const {
    std::filesystem::create_directories(data.data_dir());
    std::ofstream(config_file(), std::ios::binary) << text;
  }
};

TEST_F(ConfigStore, WithoutAFileEveryAccessorGivesItsDefaultAndNothingIsWritten) {
  LogCapture log;
  Config config;
  EXPECT_EQ(config.host(), "127.0.0.1");
  EXPECT_EQ(config.port(), 8790);
  EXPECT_EQ(config.voice(), "en-US-AriaNeural");
  EXPECT_EQ(config.rate(), 1.0);
  EXPECT_EQ(config.pitch(), 0);
  EXPECT_EQ(config.volume(), 0);
  EXPECT_TRUE(config.cache_subtitles());
  EXPECT_TRUE(config.cache_tts_audio());
  EXPECT_EQ(config.log_level(), "info");
  // A key that is neither stored nor in the defaults reads as null, unless the caller passes a
  // fallback.
  EXPECT_TRUE(config.get("hy_mt_port").is_null());
  EXPECT_EQ(config.get("hy_mt_port", 8791), 8791);
  EXPECT_EQ(keys_of(config.snapshot()), table_keys());
  EXPECT_TRUE(log.contains("INFO", "首次运行，使用默认配置（修改设置后自动保存到 " +
                                       config_file().string() + "）"));
  // Loading defaults must not create even the data directory.
  EXPECT_FALSE(std::filesystem::exists(data.data_dir()));
}

TEST_F(ConfigStore, AFileWithOnlyAPortBecomesCompleteAfterOneSave) {
  write_raw(R"({"port": 9123})");
  LogCapture log;
  Config config;
  EXPECT_EQ(config.port(), 9123);
  EXPECT_EQ(config.host(), "127.0.0.1");
  EXPECT_TRUE(log.contains("INFO", "配置已加载: " + config_file().string()));
  config.save();
  const Json saved = Json::parse(read_text(config_file()));
  EXPECT_EQ(keys_of(saved), table_keys());
  EXPECT_EQ(saved["port"], 9123);
  // The first 30 characters pin the two-space indentation, the newline after each member and host
  // standing before port, which parsing the file again would not show.
  EXPECT_EQ(read_text(config_file()).substr(0, 30), "{\n  \"host\": \"127.0.0.1\",\n  \"po");
}

// port stands between unknown keys in the file but returns to its table position on saving. Only
// zeta, alpha and beta follow the table, in the order they were read, and beta's null is kept as a
// member, not dropped.
TEST_F(ConfigStore, UnknownKeysAreKeptInFileOrderAfterTheTable) {
  write_raw(R"({"zeta": 1, "port": 9000, "alpha": {"nested": [1, 2]}, "beta": null})");
  Config config;
  config.save();
  auto expected = table_keys();
  for (const char* key : {"zeta", "alpha", "beta"}) expected.emplace_back(key);
  const Json saved = Json::parse(read_text(config_file()));
  EXPECT_EQ(keys_of(saved), expected);
  EXPECT_EQ(saved["alpha"], Json::parse(R"({"nested": [1, 2]})"));
  EXPECT_TRUE(saved["beta"].is_null());
}

// The raw text is searched because a numeric comparison would not tell 1 from 1.0. A float keeps
// its fraction or exponent but not its spelling: 2.50 is written as 2.5 and 1e16 as 1e+16. The
// closing brace after big shows that it is the last member.
TEST_F(ConfigStore, ValuesKeepTheirJsonTypeThroughLoadAndSave) {
  write_raw(R"({"rate": 1.0, "pitch": 3, "volume": -20, "custom_float": 2.50, "big": 1e16})");
  Config config;
  config.save();
  const std::string text = read_text(config_file());
  EXPECT_NE(text.find("\"rate\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"pitch\": 3,"), std::string::npos);
  EXPECT_NE(text.find("\"volume\": -20,"), std::string::npos);
  EXPECT_NE(text.find("\"custom_float\": 2.5,"), std::string::npos);
  EXPECT_NE(text.find("\"big\": 1e+16\n}"), std::string::npos);
}

// The doubled comma makes the text invalid after a readable port. Nothing is salvaged from the
// part before the error: port is 8790, not 9000.
TEST_F(ConfigStore, ABrokenFileGivesDefaultsAWarningAndStaysUntouched) {
  const std::string broken = R"({"port": 9000,, "voice": "x"})";
  write_raw(broken);
  LogCapture log;
  Config config;
  EXPECT_EQ(config.port(), 8790);
  EXPECT_EQ(config.voice(), "en-US-AriaNeural");
  const auto warnings = log.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  // The file's name and the parser's reason, with the place where it stopped.
  EXPECT_TRUE(warnings[0].starts_with("加载配置文件失败，使用默认配置: " + config_file().string() + ": "))
      << warnings[0];
  EXPECT_NE(warnings[0].find("column"), std::string::npos) << warnings[0];
  EXPECT_EQ(read_text(config_file()), broken);
  // Handed to the logging set-up once, to be repeated in the log file.
  EXPECT_EQ(config.take_load_warning(), warnings[0]);
  // Taking the warning empties it, so a second call has nothing to hand over.
  EXPECT_EQ(config.take_load_warning(), std::nullopt);
}

// The copies of unreadable files beside config.json, by name.
std::map<std::string, std::string> kept_copies(const std::filesystem::path& folder) {
  // The prefix matches both the plain name and names with a suffix. Mapping name to content lets a
  // test compare which copies exist and what they hold in one step.
  std::map<std::string, std::string> copies;
  for (const auto& name : file_names(folder)) {
    if (name.starts_with("config.json.broken")) copies[name] = read_text(folder / name);
  }
  return copies;
}

// The non-ASCII key and the trailing \r\n would reveal a copy that had been converted on the way.
// The capture starts after Config is constructed, so it holds the messages of set and save, not
// the load warning.
TEST_F(ConfigStore, TheFirstSaveAfterABrokenFileKeepsItWholeBesideIt) {
  const std::string broken = "{\"deepl_api_key\": \"密钥\",, \"port\": 9000}\r\n";
  write_raw(broken);
  Config config;
  LogCapture log;
  config.set("translation_provider", "deepl");
  config.save();
  EXPECT_EQ(kept_copies(data.data_dir()), (std::map<std::string, std::string>{{"config.json.broken", broken}}));
  EXPECT_EQ(Json::parse(read_text(config_file()))["translation_provider"], "deepl");
  EXPECT_TRUE(log.contains("WARNING", "无法读取的配置文件已原样保存为 " +
                                          (data.data_dir() / "config.json.broken").string() + "，再写入新的配置"));
  // The file the service wrote is its own: later saves keep no further copy.
  config.save();
  // A new Config reads the repaired file without trouble, so its save has nothing to set aside.
  // The folder ends with two files: config.json and the single copy.
  Config reloaded;
  reloaded.save();
  EXPECT_EQ(kept_copies(data.data_dir()).size(), 1u);
  EXPECT_EQ(file_names(data.data_dir()).size(), 2u);
}

// The plain name is taken from the start, so each new copy needs a name with a suffix after
// "config.json.broken-". Each round replaces the config.json saved by the round before with
// another broken text and expects exactly one more copy: two after "{first", three after
// "{second".
TEST_F(ConfigStore, AnEarlierCopyIsNeverOverwritten) {
  std::filesystem::create_directories(data.data_dir());
  std::ofstream(data.data_dir() / "config.json.broken", std::ios::binary) << "earlier copy";
  std::map<std::string, std::string> expected{{"config.json.broken", "earlier copy"}};
  // Two more broken files, saved over one after the other (within the same second or not).
  for (const std::string broken : {"{first", "{second"}) {
    write_raw(broken);
    Config config;
    config.save();
    const auto copies = kept_copies(data.data_dir());
    ASSERT_EQ(copies.size(), expected.size() + 1) << broken;
    for (const auto& [name, text] : copies) {
      if (!expected.contains(name)) {
        EXPECT_EQ(text, broken);
        EXPECT_TRUE(name.starts_with("config.json.broken-")) << name;
        expected[name] = text;
      }
    }
    // Comparing the whole map also proves that copies from earlier rounds kept their content.
    EXPECT_EQ(copies, expected);
  }
}

// The load fails while the file exists, but by the time of the save there is nothing to copy. The
// save must still succeed and write config.json alone.
TEST_F(ConfigStore, AFileGoneBeforeTheSaveLeavesNothingToKeep) {
  write_raw("{broken");
  Config config;
  std::filesystem::remove(config_file());
  config.save();
  EXPECT_EQ(file_names(data.data_dir()), std::vector<std::string>{"config.json"});
}

// An array is valid JSON, yet it has no keys to merge, so it is treated like an unreadable file:
// defaults and one warning.
TEST_F(ConfigStore, AFileThatIsNotAnObjectIsIgnoredWhole) {
  write_raw("[1, 2, 3]");
  LogCapture log;
  Config config;
  EXPECT_EQ(keys_of(config.snapshot()), table_keys());
  EXPECT_EQ(log.messages("WARNING").size(), 1u);
}

// A config.json beyond the reader's bounds is ignored whole with the usual warning; one
// at the bounds loads.
struct BoundedFileCase {
  const char* name;
  std::string text;
  bool loads;
};

void PrintTo(const BoundedFileCase& c, std::ostream* os) { *os << c.name; }

// The object counts as one level and the arrays supply depth - 1 more, so 64 gives 63 opening
// brackets. The depth must be at least 1, because the unsigned subtraction would wrap at 0.
std::string config_with_nesting(std::size_t depth) {
  // The file's object is the first level.
  return R"({"port": 9000, "deep": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

// port is the first member, so the loop starts at 1: a count of 1000 adds k1 to k999.
std::string config_with_members(std::size_t count) {
  std::string text = R"({"port": 9000)";
  for (std::size_t i = 1; i < count; ++i) text += ",\"k" + std::to_string(i) + "\": 0";
  return text + "}";
}

// Adds a parameter to the existing fixture, so these cases share its temporary directory and
// write_raw.
class ConfigFileBounds : public ConfigStore, public ::testing::WithParamInterface<BoundedFileCase> {};

TEST_P(ConfigFileBounds, LoadOrFallBackToTheDefaults) {
  write_raw(GetParam().text);
  LogCapture log;
  Config config;
  // The port shows which source won, as 9000 appears only in the file and 8790 only in the
  // defaults.
  EXPECT_EQ(config.port(), GetParam().loads ? 9000 : 8790);
  EXPECT_EQ(log.messages("WARNING").size(), GetParam().loads ? 0u : 1u);
}

// Pairs on either side of each limit fix it exactly: 64 levels load and 65 do not, 1000 members
// load and 1001 do not. The last argument names the tests after their cases, so names must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFileBounds,
    ::testing::Values(BoundedFileCase{"nesting_64", config_with_nesting(64), true},
                      BoundedFileCase{"nesting_65", config_with_nesting(65), false},
                      BoundedFileCase{"nesting_100000", config_with_nesting(100'000), false},
                      BoundedFileCase{"members_1000", config_with_members(1000), true},
                      BoundedFileCase{"members_1001", config_with_members(1001), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The fallback is for missing keys only. A stored null or 0 is a value in its own right and must
// not be replaced by "auto" or 8765.
TEST_F(ConfigStore, AStoredNullIsReturnedInsteadOfTheFallback) {
  write_raw(R"({"translation_provider": null, "fish_engine_port": 0})");
  Config config;
  EXPECT_TRUE(config.get("translation_provider", "auto").is_null());
  EXPECT_EQ(config.get("fish_engine_port", 8765), 0);
  EXPECT_EQ(config.get("absent", "fallback"), "fallback");
}

TEST_F(ConfigStore, NonAsciiTextIsWrittenAsItself) {
  write_raw(R"({"voice": "zh-CN-XiaoxiaoNeural", "note": "\u5b57\u5e55 \ud83d\ude00"})");
  Config config;
  config.set("github_mirror", "https://镜像.example/");
  config.save();
  const std::string text = read_text(config_file());
  EXPECT_NE(text.find("\"note\": \"字幕 😀\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"github_mirror\": \"https://镜像.example/\""), std::string::npos);
  Config reloaded;
  EXPECT_EQ(reloaded.get("note"), "字幕 😀");
}

TEST_F(ConfigStore, SetChangesMemoryOnlyUntilSave) {
  write_raw(R"({"translation_provider": "auto"})");
  Config config;
  config.set("translation_provider", "deepl");
  EXPECT_EQ(config.get("translation_provider"), "deepl");
  // The file is read between set and save to show that set alone does not reach the disk.
  EXPECT_EQ(Json::parse(read_text(config_file()))["translation_provider"], "auto");
  config.save();
  EXPECT_EQ(Json::parse(read_text(config_file()))["translation_provider"], "deepl");
}

TEST_F(ConfigStore, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  write_raw(R"({"port": 9000})");
  Config config;
  config.save();
  EXPECT_EQ(file_names(data.data_dir()), std::vector<std::string>{"config.json"});
}

// A save that cannot write reports one warning instead of throwing, and the changed value stays
// readable.
TEST_F(ConfigStore, AFailedSaveIsLoggedAndTheValueStaysInMemory) {
  Config config;  // no data directory yet: save does not create it
  LogCapture log;
  config.set("translation_provider", "baidu");
  config.save();
  const auto warnings = log.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("保存配置文件失败: ")) << warnings[0];
  EXPECT_EQ(config.get("translation_provider"), "baidu");
  EXPECT_FALSE(std::filesystem::exists(data.data_dir()));
}

TEST_F(ConfigStore, EnsureDirsCreatesTheThreeFoldersAndLogs) {
  Config config;
  LogCapture log;
  config.ensure_dirs();
  // The second call meets folders that already exist and must accept them.
  config.ensure_dirs();
  for (const char* name : {"audio", "subtitles", "engines"}) {
    EXPECT_TRUE(std::filesystem::is_directory(data.data_dir() / name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(data.data_dir() / "logs"));
  EXPECT_FALSE(std::filesystem::exists(data.data_dir() / "asr"));
  EXPECT_TRUE(log.contains("INFO", "缓存目录已就绪: " + data.data_dir().string()));
}

TEST_F(ConfigStore, TheDataDirectoryFollowsTheEnvironmentAtEveryAccess) {
  Config config;
  EXPECT_EQ(config.cache_dir(), data.data_dir());
  EXPECT_EQ(config.audio_cache_dir(), data.data_dir() / "audio");
  EXPECT_EQ(config.subtitle_cache_dir(), data.data_dir() / "subtitles");
  // An empty variable counts as unset, so the same Config object moves to the folder under home
  // without being built again.
  setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(config.cache_dir(), data.root() / "home" / ".local" / "share" / "Ostrelo");
  EXPECT_EQ(config.config_path(), data.data_dir() / "config.json");
}

// A variable missing from env is unset, while one mapped to "" is set but empty. Both must lead to
// the default folder.
struct DataDirCase {
  const char* name;
  platform::Os os;
  std::map<std::string, std::string> env;
  const char* expected;
};

void PrintTo(const DataDirCase& c, std::ostream* os) { *os << c.name; }

class DataDir : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDir, BaseDirectoryByPlatform) {
  const auto& c = GetParam();
  // Returns nullopt for an unset variable and the stored text otherwise, so data_dir_for sees the
  // difference between unset and empty.
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto found = c.env.find(std::string(name));
    if (found == c.env.end()) return std::nullopt;
    return found->second;
  };
  // generic_string writes forward slashes on every platform, so one expected text serves wherever
  // the tests run.
  EXPECT_EQ(data_dir_for(c.os, env, "/home/u").generic_string(), c.expected);
}

// Each platform reads only its own variable: macOS ignores XDG_DATA_HOME, and so does Windows,
// which falls back to AppData/Local under home when LOCALAPPDATA is unset or empty.
INSTANTIATE_TEST_SUITE_P(
    Table, DataDir,
    ::testing::Values(
        DataDirCase{"linux_xdg", platform::Os::other, {{"XDG_DATA_HOME", "/data"}}, "/data/Ostrelo"},
        DataDirCase{"linux_unset", platform::Os::other, {}, "/home/u/.local/share/Ostrelo"},
        DataDirCase{"linux_empty", platform::Os::other, {{"XDG_DATA_HOME", ""}},
                    "/home/u/.local/share/Ostrelo"},
        DataDirCase{"macos_ignores_xdg", platform::Os::macos, {{"XDG_DATA_HOME", "/data"}},
                    "/home/u/Library/Application Support/Ostrelo"},
        DataDirCase{"windows_localappdata", platform::Os::windows, {{"LOCALAPPDATA", "/lad"}},
                    "/lad/Ostrelo"},
        DataDirCase{"windows_unset", platform::Os::windows, {{"XDG_DATA_HOME", "/data"}},
                    "/home/u/AppData/Local/Ostrelo"},
        DataDirCase{"windows_empty", platform::Os::windows, {{"LOCALAPPDATA", ""}},
                    "/home/u/AppData/Local/Ostrelo"}),
    [](const auto& info) { return std::string(info.param.name); });

// The number types matter beyond their values, because they decide whether a saved default reads
// 1.0 or 1.
TEST(DefaultConfig, HoldsTheSixteenKeysInOrder) {
  EXPECT_EQ(keys_of(default_config()), table_keys());
  EXPECT_TRUE(default_config()["rate"].is_number_float());
  EXPECT_TRUE(default_config()["port"].is_number_integer());
}

}  // namespace
}  // namespace ostrelo
