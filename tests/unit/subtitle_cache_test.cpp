/*
 * Exercises the on-disk subtitle cache: the file name made from a video id, saving, loading and
 * removing, the order of competing operations, and reading cues back from a stored object.
 * Different ids can lead to the same file, so order is kept per name in two ways. SerialLanes runs
 * the work of one name one piece after another, and LatestArrivals holds back an operation whose
 * request arrived before the latest one accepted for that name. The coroutines are driven to their
 * end either by run_to_completion or by an io_context that starts running once all calls are
 * queued.
 */
#include "subtitles/subtitle_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/files.hpp"
#include "core/json_parse.hpp"
#include "subtitles/models.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using platform::Os;
using subtitles::SubtitleCache;
using testing_support::read_text;
using testing_support::run_to_completion;

struct FileNameCase {
  const char* name;
  // A std::string, because the rows include a zero byte and invalid UTF-8.
  std::string video_id;
  // Decides two things in the expected name: whether reserved device names get an extra
  // underscore, and whether length is counted in bytes or in UTF-16 units. Passing it in lets the
  // Windows rules be tested on any system.
  Os os;
  std::string file_name;
};

void PrintTo(const FileNameCase& c, std::ostream* os) { *os << c.name; }

// Each code point that is neither letter nor number becomes one underscore, so the mapping is not
// reversible: "abc-1", "abc.1" and "abc_1" all give abc_1.json and share one file. The ordering
// tests further down rely on this.
class VideoFileName : public testing::TestWithParam<FileNameCase> {};

// Repeats a whole piece of text, which may be several bytes long; the fill constructor of
// std::string repeats just a single byte.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST_P(VideoFileName, KeepsLettersAndNumbersAndStaysInsideTheFolder) {
  const auto& c = GetParam();
  const std::string name = subtitles::video_file_name(c.video_id, c.os);
  EXPECT_EQ(name, c.file_name);
  // Joins the name to a folder and resolves the path by text alone. The parent would differ if a
  // separator or a parent step had survived: "../../etc/passwd" must end up as the single
  // component ______etc_passwd.json.
  const auto path = std::filesystem::path("subtitles") / platform::path_from_utf8(name);
  EXPECT_EQ(path.lexically_normal().parent_path(), std::filesystem::path("subtitles"));
}

// The limits work out to 255 units with ".json" included: 250 letters + 5. A shortened name spends
// 1 + 16 + 5 = 22 on underscore, hash and extension, which leaves 233 for the prefix. Characters
// are not split: 77 ideographs of 3 bytes make 231, and a 78th would make 234. On Windows, 116
// supplementary letters of 2 units make 232; elsewhere, 58 of 4 bytes do. The hash keeps ids with
// the same long beginning apart.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoFileName,
    testing::Values(
        FileNameCase{"youtube_id", "dQw4w9WgXcQ", Os::other, "dQw4w9WgXcQ.json"},
        FileNameCase{"hyphen", "abc-1", Os::other, "abc_1.json"},
        FileNameCase{"full_stop", "abc.1", Os::other, "abc_1.json"},
        FileNameCase{"underscore", "abc_1", Os::other, "abc_1.json"},
        FileNameCase{"empty", "", Os::other, ".json"},
        FileNameCase{"dot_json", ".json", Os::other, "_json.json"},
        FileNameCase{"parent_steps", "../../etc/passwd", Os::other, "______etc_passwd.json"},
        FileNameCase{"only_dots", "..", Os::other, "__.json"},
        FileNameCase{"windows_path", "C:\\Users\\x", Os::windows, "C__Users_x.json"},
        FileNameCase{"blanks", "a b\tc\u3000d", Os::other, "a_b_c_d.json"},
        FileNameCase{"numeric_kinds", "\u0663\u00B2\u00BD\u216B\u4E94", Os::other,
                     "\u0663\u00B2\u00BD\u216B\u4E94.json"},
        FileNameCase{"letter_kinds", "\u01C5\u02B0\u3042\u5B57", Os::other,
                     "\u01C5\u02B0\u3042\u5B57.json"},
        FileNameCase{"combining_mark", "e\u0301", Os::other, "e_.json"},
        FileNameCase{"emoji_is_one_code_point", "a\U0001F600b", Os::other, "a_b.json"},
        FileNameCase{"invalid_utf8", "a\xff", Os::other, "a_.json"},
        FileNameCase{"nul_byte", std::string("a\0b", 3), Os::other, "a_b.json"},
        FileNameCase{"device_elsewhere", "CON", Os::other, "CON.json"},
        FileNameCase{"device_con", "CON", Os::windows, "CON_.json"},
        FileNameCase{"device_lower_case", "nul", Os::windows, "nul_.json"},
        FileNameCase{"device_com", "Com7", Os::windows, "Com7_.json"},
        FileNameCase{"device_superscript", "LPT\u00B9", Os::windows, "LPT\u00B9_.json"},
        FileNameCase{"device_com_lowest", "COM0", Os::windows, "COM0_.json"},
        FileNameCase{"device_com_highest", "com9", Os::windows, "com9_.json"},
        FileNameCase{"device_lpt_lowest", "LPT0", Os::windows, "LPT0_.json"},
        FileNameCase{"device_lpt_highest", "Lpt9", Os::windows, "Lpt9_.json"},
        FileNameCase{"device_com_superscripts", "COM\u00B2", Os::windows, "COM\u00B2_.json"},
        FileNameCase{"device_lpt_superscript_three", "lpt\u00B3", Os::windows, "lpt\u00B3_.json"},
        FileNameCase{"superscript_four_is_no_device", "COM\u2074", Os::windows, "COM\u2074.json"},
        FileNameCase{"device_with_extension", "LPT0.log", Os::windows, "LPT0_log.json"},
        FileNameCase{"device_with_extension_elsewhere", "COM1.txt", Os::other, "COM1_txt.json"},
        FileNameCase{"prn_with_extension", "PRN.json", Os::windows, "PRN_json.json"},
        FileNameCase{"device_with_dot", "aux.txt", Os::windows, "aux_txt.json"},
        FileNameCase{"longer_than_device", "COM10", Os::windows, "COM10.json"},
        FileNameCase{"device_prefix", "CONSOLE", Os::windows, "CONSOLE.json"},
        // Names up to the file system's limit stay as they were; a longer one keeps a prefix
        // and ends with the first 16 hex digits of the SHA-256 of the whole id.
        FileNameCase{"letters_filling_the_limit", std::string(250, 'a'), Os::other, std::string(250, 'a') + ".json"},
        FileNameCase{"one_letter_beyond_the_limit", std::string(251, 'a'), Os::other,
                     std::string(233, 'a') + "_772f911dd9d66928.json"},
        FileNameCase{"beyond_the_limit_on_windows", std::string(251, 'a'), Os::windows,
                     std::string(233, 'a') + "_772f911dd9d66928.json"},
        FileNameCase{"an_id_that_differs_after_the_prefix", std::string(250, 'a') + "-x", Os::other,
                     std::string(233, 'a') + "_d4771eabed8faf5c.json"},
        FileNameCase{"ideographs_filling_the_limit", repeated("\u5b57", 83), Os::other,
                     repeated("\u5b57", 83) + ".json"},
        FileNameCase{"ideographs_beyond_the_limit", repeated("\u5b57", 84), Os::other,
                     repeated("\u5b57", 77) + "_e32a690ecb6bb068.json"},
        // Windows counts UTF-16 units: three-byte ideographs are one unit each, letters
        // beyond U+FFFF two.
        FileNameCase{"ideographs_within_the_limit_on_windows", repeated("\u5b57", 84), Os::windows,
                     repeated("\u5b57", 84) + ".json"},
        FileNameCase{"supplementary_letters_on_windows", repeated("\U00020000", 126), Os::windows,
                     repeated("\U00020000", 116) + "_41ae8e13a1304a0b.json"},
        FileNameCase{"supplementary_letters_elsewhere", repeated("\U00020000", 126), Os::other,
                     repeated("\U00020000", 58) + "_41ae8e13a1304a0b.json"}),
    [](const testing::TestParamInfo<FileNameCase>& info) { return std::string(info.param.name); });

Json cue(const std::string& id, const std::string& text) {
  return Json{{"cue_id", id}, {"text", text}, {"start_time", nullptr}, {"end_time", nullptr}};
}

// Sends the object through the request model first, so the tests save the validated form and not
// the raw literal.
Json stored_object(const std::string& video_id, Json cues) {
  return http::validate_json(*subtitles::subtitle_cache_request_model(),
                             Json{{"video_id", video_id}, {"cues", std::move(cues)}},
                             Json::array({"body"}));
}

class SubtitleCacheFiles : public testing::Test {
 protected:
  // The order of these members matters, as they are initialised from top to bottom: the folder is
  // derived from the data directory, and the cache is constructed with the folder.
  testing_support::TempDataDir data;
  std::filesystem::path folder = data.root() / "a" / "b" / "subtitles";
  SubtitleCache cache{folder, Os::other};
};

TEST_F(SubtitleCacheFiles, CreatesItsFolderWithParentsAndAcceptsAnExistingOne) {
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_NO_THROW(SubtitleCache(folder, Os::other));
}

// Uses three spellings of one file name on purpose: what is saved as "abc-1" is loaded as "abc.1"
// and removed as "abc_1". Save reports the number of cues, remove reports whether there was a file
// to delete, and loading a missing file gives nothing and does not throw.
TEST_F(SubtitleCacheFiles, SaveLoadAndRemove) {
  const Json stored = stored_object("abc-1", Json::array({cue("1", "one"), cue("2", "two")}));
  EXPECT_EQ(run_to_completion(cache.save("abc-1", stored)), 2u);
  EXPECT_TRUE(std::filesystem::exists(folder / "abc_1.json"));
  EXPECT_EQ(run_to_completion(cache.load("abc.1")), stored);
  EXPECT_TRUE(run_to_completion(cache.remove("abc_1")));
  EXPECT_FALSE(run_to_completion(cache.remove("abc-1")));
  EXPECT_EQ(run_to_completion(cache.load("abc-1")), std::nullopt);
}

// A missing list and a "cues" member of another type both count as zero, without an exception.
TEST_F(SubtitleCacheFiles, CountIsZeroWithoutACueList) {
  EXPECT_EQ(run_to_completion(cache.save("v", Json{{"video_id", "v"}})), 0u);
  EXPECT_EQ(run_to_completion(cache.save("v", Json{{"video_id", "v"}, {"cues", "not a list"}})), 0u);
}

TEST_F(SubtitleCacheFiles, AFileThatIsNotJsonThrowsAndStaysAsItIs) {
  files::write_file_atomic(folder / "broken.json", "{\"cues\": [");
  // A damaged file is reported as a parse error, which keeps it distinct from a missing one, and
  // loading must neither delete nor repair it.
  EXPECT_THROW(run_to_completion(cache.load("broken")), json_parse::ParseError);
  EXPECT_EQ(read_text(folder / "broken.json"), "{\"cues\": [");
}

TEST(SubtitleCacheLineBreaks, AWindowsCacheWritesCrLf) {
  testing_support::TempDataDir data;
  // The platform given to the cache decides the line breaks, not the system the test runs on.
  SubtitleCache cache(data.root() / "subtitles", Os::windows);
  run_to_completion(cache.save("CON", stored_object("CON", Json::array({cue("1", "a\nb")}))));
  const std::string text = read_text(data.root() / "subtitles" / "CON_.json");
  EXPECT_NE(text.find("{\r\n  \"video_id\": \"CON\",\r\n"), std::string::npos) << text;
  // The line feed inside the cue text stays a backslash followed by "n", so the conversion to CRLF
  // must not touch it.
  EXPECT_NE(text.find("\"a\\nb\""), std::string::npos) << text;
  std::size_t bare_line_feeds = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The check for index 0 comes first, so that the character before the start of the text is not
    // read.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++bare_line_feeds;
  }
  EXPECT_EQ(bare_line_feeds, 0u) << text;
}

// Operations issued together on one file name take effect in the order they were
// issued, whatever the worker threads do: the last one decides what is on disk.
struct OrderCase {
  const char* name;
  // The ids differ in spelling but have to map to the same file name, otherwise the steps would
  // not compete.
  std::vector<std::pair<std::string, std::string>> steps;  // (id, "save"/"remove")
  std::optional<std::string> last_saved_by;                 // nothing: no file at the end
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SubtitleCacheOrder : public SubtitleCacheFiles,
                           public testing::WithParamInterface<OrderCase> {};

TEST_P(SubtitleCacheOrder, OperationsOnOneNameApplyInTheOrderIssued) {
  // A wrong order may show up in some thread timings alone, so the sequence is repeated. Each
  // round has its own io_context, because one that has run out of work is stopped.
  for (int round = 0; round < 20; ++round) {
    asio::io_context loop;
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
      const auto& [id, action] = GetParam().steps[i];
      Json cues = Json::array();
      // The size check at the end expects all 200 cues, so a file holding part of a save would
      // fail.
      for (int n = 0; n < 200; ++n) cues.push_back(cue(std::to_string(n), id + "#" + std::to_string(i)));
      // Nothing starts before loop.run(), so the order of these calls is the order of issue. The
      // stored object is moved into the closure because the local list of cues is gone by the time
      // the coroutine runs.
      done.push_back(asio::co_spawn(
          loop,
          [this, id, action, stored = stored_object(id, cues)]() -> asio::awaitable<void> {
            if (action == "save") {
              co_await cache.save(id, stored);
            } else {
              co_await cache.remove(id);
            }
          },
          asio::use_future));
    }
    // Queued behind all the steps on the same name, so it has to wait for them and sees what the
    // last one left.
    auto last = asio::co_spawn(loop, cache.load("abc_1"), asio::use_future);
    loop.run();
    // Passes on an exception thrown inside a step, which would otherwise go unnoticed.
    for (auto& step : done) step.get();
    const std::optional<Json> stored = last.get();
    if (!GetParam().last_saved_by) {
      EXPECT_EQ(stored, std::nullopt) << "round " << round;
      continue;
    }
    // Has to be an ASSERT: the next lines dereference the optional.
    ASSERT_TRUE(stored.has_value()) << "round " << round;
    // The id inside the file tells which save wrote it, since the file name is the same for all of
    // them.
    EXPECT_EQ((*stored)["video_id"], *GetParam().last_saved_by) << "round " << round;
    EXPECT_EQ((*stored)["cues"].size(), 200u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SubtitleCacheOrder,
    testing::Values(
        OrderCase{"saves", {{"abc-1", "save"}, {"abc.1", "save"}, {"abc_1", "save"}}, "abc_1"},
        OrderCase{"save_after_remove",
                  {{"abc-1", "save"}, {"abc.1", "remove"}, {"abc.1", "save"}}, "abc.1"},
        OrderCase{"remove_last", {{"abc-1", "save"}, {"abc.1", "save"}, {"abc_1", "remove"}},
                  std::nullopt}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Calls for one name never overlap and run in the order issued; a name leaves the
// table once its calls are done, so the table does not grow with every id ever seen.
TEST(SerialLanes, CallsForOneNameRunOneAfterAnotherInOrder) {
  // Work may run on several threads at once, hence the atomics and the mutex.
  struct Lane {
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::mutex mutex;
    std::vector<int> order;
  };
  std::map<std::string, Lane> seen;
  // Lane can be neither copied nor moved because of its atomics and mutex, so operator[] builds
  // each one in place. Map nodes do not move, which keeps the references taken in the loop valid.
  seen["a"];
  seen["b"];
  subtitles::SerialLanes lanes;
  asio::io_context loop;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 16; ++i) {
    // Even numbers go to "a" and odd ones to "b", which gives the two expected sequences at the
    // end.
    const std::string name = i % 2 == 0 ? "a" : "b";
    Lane& lane = seen.at(name);
    done.push_back(asio::co_spawn(
        loop,
        [&lanes, &lane, i, name]() -> asio::awaitable<void> {
          auto work = [&lane, i] {
            // fetch_add returns the value before the addition, so anything but 0 means another
            // call of the same name was still at work. The pause that follows widens the window in
            // which such an overlap would be seen.
            if (lane.running.fetch_add(1) != 0) ++lane.overlaps;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            {
              // Keeps the vector intact even if calls do overlap, so that a broken order ends in a
              // failed expectation and not in a data race.
              std::lock_guard lock(lane.mutex);
              lane.order.push_back(i);
            }
            lane.running.fetch_sub(1);
          };
          co_await lanes.run(name, std::move(work));
        },
        asio::use_future));
  }
  loop.run();
  for (auto& call : done) call.get();
  EXPECT_EQ(seen.at("a").order, (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14}));
  EXPECT_EQ(seen.at("b").order, (std::vector<int>{1, 3, 5, 7, 9, 11, 13, 15}));
  EXPECT_EQ(seen.at("a").overlaps, 0);
  EXPECT_EQ(seen.at("b").overlaps, 0);
  // Both names must have left the table once their last call was done.
  EXPECT_EQ(lanes.busy_names(), 0u);
}

// Stands for a server whose oldest open request the test chooses.
struct OpenRequestsAt final : OpenRequests {
  // Starts at 1, so at first every request from number 1 on counts as possibly open.
  std::uint64_t oldest = 1;
  std::uint64_t oldest_open() const override { return oldest; }
};

TEST(LatestArrivals, AnOperationThatArrivedBeforeTheLatestOfItsNameIsHeldBack) {
  // The oldest open request stays 1 for the whole test, so no name is forgotten and each answer
  // depends on the arrival numbers alone.
  OpenRequestsAt open;
  subtitles::LatestArrivals latest;
  EXPECT_TRUE(latest.let_through("a", {3, &open}));
  EXPECT_FALSE(latest.let_through("a", {2, &open}));  // arrived before 3, came after it
  EXPECT_TRUE(latest.let_through("b", {2, &open}));   // another name has an order of its own
  EXPECT_TRUE(latest.let_through("a", {5, &open}));
  EXPECT_FALSE(latest.let_through("a", {4, &open}));
  EXPECT_TRUE(latest.let_through("a", {}));  // a call outside a server always passes...
  EXPECT_FALSE(latest.let_through("a", {4, &open}));  // ...and changes nothing
}

// A name is kept only while a request older than its latest operation is open, so the
// table does not grow with every id ever saved.
TEST(LatestArrivals, ANameIsForgottenOnceNoOlderRequestIsOpen) {
  OpenRequestsAt open;
  subtitles::LatestArrivals latest;
  // Numbers 2 to 99 make 98 names. Each is newer than the open request 1, so all of them have to
  // be kept.
  for (std::uint64_t n = 2; n < 100; ++n) EXPECT_TRUE(latest.let_through("id " + std::to_string(n), {n, &open}));
  EXPECT_EQ(latest.names(), 98u);
  // Requests 1 to 49 are answered: nothing that arrives now can be older than 50.
  open.oldest = 50;
  // "id 50" is dropped as well: its latest operation is number 50, and no request still open is
  // older than that.
  EXPECT_TRUE(latest.let_through("id 99", {100, &open}));
  EXPECT_EQ(latest.names(), 49u);  // 51 to 99, the last moved to 100
  // "id 60" is still remembered with number 60, so request 55 comes too late.
  EXPECT_FALSE(latest.let_through("id 60", {55, &open}));
  EXPECT_TRUE(latest.let_through("id 20", {50, &open}));  // forgotten: nothing held it back
  // Nothing open: only the operation just let through is remembered.
  open.oldest = 101;
  EXPECT_TRUE(latest.let_through("id 1", {101, &open}));
  EXPECT_EQ(latest.names(), 1u);
}

// A save overtaken by a later removal is answered with its count and not written; a
// removal overtaken by a later save leaves that save's file.
TEST_F(SubtitleCacheFiles, OperationsOvertakenByLaterArrivalsAreLeftOut) {
  OpenRequestsAt open;
  testing_support::LogCapture log;
  const Json stored = stored_object("late", Json::array({cue("1", "one")}));
  // The arrival numbers are given by hand while the calls run one after another, so overtaking is
  // reproduced without depending on thread timing.
  run_to_completion(cache.save("late", stored, {1, &open}));
  EXPECT_TRUE(run_to_completion(cache.remove("late", {3, &open})));
  // The count is still 1, so the caller cannot tell from the answer that nothing was written; the
  // missing file shows it.
  EXPECT_EQ(run_to_completion(cache.save("late", stored, {2, &open})), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / "late.json"));

  run_to_completion(cache.save("late", stored, {5, &open}));
  // False although the file exists, because removal 4 arrived before save 5 and deletes nothing.
  EXPECT_FALSE(run_to_completion(cache.remove("late", {4, &open})));
  EXPECT_EQ(run_to_completion(cache.load("late")), stored);
  // Five messages for six operations: the save that was held back leaves an entry of its own,
  // while the removal that was held back adds none at this level.
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"字幕已缓存: video_id=late, cues=1", "字幕缓存已删除: video_id=late",
                                      "字幕保存已被之后到达的请求取代, 未写入: video_id=late, cues=1",
                                      "字幕已缓存: video_id=late, cues=1", "字幕缓存命中: video_id=late"}));
}

struct StoredCuesCase {
  const char* name;
  // Both texts are JSON source and are parsed inside the test.
  const char* stored;
  const char* cues;  // nullptr: the stored object does not fit
};

void PrintTo(const StoredCuesCase& c, std::ostream* os) { *os << c.name; }

class StoredCues : public testing::TestWithParam<StoredCuesCase> {};

TEST_P(StoredCues, TakesEachCueThroughTheCueModel) {
  const Json stored = Json::parse(GetParam().stored);
  // Must return before the comparison, as there is no expected text to parse.
  if (GetParam().cues == nullptr) {
    EXPECT_THROW(subtitles::stored_cues(stored), std::runtime_error);
    return;
  }
  const Json cues = subtitles::stored_cues(stored);
  EXPECT_EQ(cues, Json::parse(GetParam().cues));
  for (const auto& one : cues) {
    for (const char* time : {"start_time", "end_time"}) {
      // Needed besides the comparison, because JSON numbers compare by value: an integer 3 would
      // equal the expected 3.0 and hide a time that was not converted.
      EXPECT_TRUE(one[time].is_null() || one[time].is_number_float()) << one.dump();
    }
  }
}

// An object without "cues" is a valid empty result, while a value of the wrong shape is an error.
// In the second row the model drops "extra", fills the absent start_time with null and turns the
// end time 3 into 3.0.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredCues,
    testing::Values(
        StoredCuesCase{"no_cue_list", R"({"video_id": "x"})", "[]"},
        StoredCuesCase{"four_members_in_order",
                       R"({"cues": [{"end_time": 3, "extra": true, "text": "t", "cue_id": "c"}]})",
                       R"([{"cue_id": "c", "text": "t", "start_time": null, "end_time": 3.0}])"},
        StoredCuesCase{"not_an_object", "[1, 2]", nullptr},
        StoredCuesCase{"cues_not_a_list", R"({"cues": 5})", nullptr},
        StoredCuesCase{"cue_without_text", R"({"cues": [{"cue_id": "c"}]})", nullptr},
        StoredCuesCase{"time_not_a_number",
                       R"({"cues": [{"cue_id": "c", "text": "t", "start_time": "soon"}]})",
                       nullptr}),
    [](const testing::TestParamInfo<StoredCuesCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace ostrelo
