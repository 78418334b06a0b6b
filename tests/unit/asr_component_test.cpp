// Finding the speech recognition component, and the names handed to it.
#include <gtest/gtest.h>

#include "asr/asr_manager.hpp"
#include "asr/whisper_library.hpp"
#include "fake_whisper_paths.hpp"

namespace ostrelo {
namespace {

using platform::Os;

// The setting has two ways of giving nothing: nullopt when it is absent and "" when it is present
// but empty. The table expects the same three locations for both.
struct LocationsCase {
  const char* name;
  Os os;
  std::optional<std::string> configured;
  std::vector<std::string> expected;
};

void PrintTo(const LocationsCase& c, std::ostream* os) { *os << c.name; }

class ComponentLocations : public testing::TestWithParam<LocationsCase> {};

// The data folder comes before the executable's folder, and the bare file name is last. Paths are
// compared in their generic form, with forward slashes, so one table of expected texts serves on
// Windows too.
TEST_P(ComponentLocations, AreTriedInOrder) {
  const auto locations = asr::component_locations(GetParam().os, GetParam().configured, "/data/asr", "/app");
  std::vector<std::string> texts;
  for (const auto& location : locations) texts.push_back(location.generic_string());
  EXPECT_EQ(texts, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ComponentLocations,
    testing::Values(
        LocationsCase{"linux_without_setting", Os::other, std::nullopt,
                      {"/data/asr/libwhisper.so", "/app/libwhisper.so", "libwhisper.so"}},
        LocationsCase{"empty_setting_ignored", Os::other, "",
                      {"/data/asr/libwhisper.so", "/app/libwhisper.so", "libwhisper.so"}},
        LocationsCase{"setting_first", Os::other, "/opt/w/libwhisper.so.1",
                      {"/opt/w/libwhisper.so.1", "/data/asr/libwhisper.so", "/app/libwhisper.so",
                       "libwhisper.so"}},
        LocationsCase{"windows", Os::windows, std::nullopt,
                      {"/data/asr/whisper.dll", "/app/whisper.dll", "whisper.dll"}},
        LocationsCase{"macos", Os::macos, std::nullopt,
                      {"/data/asr/libwhisper.dylib", "/app/libwhisper.dylib", "libwhisper.dylib"}}));

// With an empty executable folder the list shrinks from three to two: "/data/asr/libwhisper.so"
// and then the bare name at index 1. The size is asserted first because the next check indexes the
// list.
TEST(ComponentLocationsWithoutExecutable, LeaveThatFolderOut) {
  const auto locations = asr::component_locations(Os::other, std::nullopt, "/data/asr", {});
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[1], std::filesystem::path("libwhisper.so"));
}

// The location is searched alone; the reason need only occur somewhere in the note, so the text
// around it may change.
struct DetectionCase {
  const char* name;
  std::string location;
  std::string reason;  // empty: the component is found
};

void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.name; }

class ComponentDetection : public testing::TestWithParam<DetectionCase> {};

// One location leaves exactly one note whether it succeeds or fails, so notes[0] can be read in
// both branches. A failure must give a null library together with the location and the reason.
TEST_P(ComponentDetection, FindsOnlyAUsableLibraryAndSaysWhy) {
  const auto search = asr::find_component({GetParam().location});
  ASSERT_EQ(search.notes.size(), 1u);
  const std::string& note = search.notes[0];
  if (GetParam().reason.empty()) {
    EXPECT_NE(search.library, nullptr);
    EXPECT_EQ(note, "[ASR] 语音识别组件已加载: " + GetParam().location);
    return;
  }
  EXPECT_EQ(search.library, nullptr);
  EXPECT_TRUE(note.starts_with("[ASR] 语音识别组件不可用 (" + GetParam().location + "): ")) << note;
  EXPECT_NE(note.find(GetParam().reason), std::string::npos) << note;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ComponentDetection,
    testing::Values(
        DetectionCase{"present", OSTRELO_FAKE_WHISPER, ""},
        DetectionCase{"absent", "/nonexistent/libwhisper.so", "/nonexistent/libwhisper.so"},
        DetectionCase{"other_release", OSTRELO_FAKE_WHISPER_OTHER_RELEASE,
                      "the library is release 1.8.4, the service needs 1.9.1"},
        DetectionCase{"missing_function", OSTRELO_FAKE_WHISPER_INCOMPLETE,
                      "the library has no function whisper_lang_auto_detect"}));

// The library of another release is rejected with the first note, the usable one is loaded with
// the second, and the search stops there.
TEST(ComponentDetectionOrder, TakesTheFirstUsableLocation) {
  const auto search = asr::find_component(
      {OSTRELO_FAKE_WHISPER_OTHER_RELEASE, OSTRELO_FAKE_WHISPER, "/nonexistent/libwhisper.so"});
  EXPECT_NE(search.library, nullptr);
  EXPECT_EQ(search.notes.size(), 2u);  // the third is never tried
}

// The tag is cut at either separator, "-" or "_", and then put in lower case; a tag without a
// separator, such as "JA", is taken whole.
TEST(ComponentLanguage, IsTheLanguagePartInLowerCase) {
  EXPECT_EQ(asr::component_language("zh-CN"), "zh");
  EXPECT_EQ(asr::component_language("pt_BR"), "pt");
  EXPECT_EQ(asr::component_language("JA"), "ja");
  EXPECT_EQ(asr::component_language("en"), "en");
}

}  // namespace
}  // namespace ostrelo
