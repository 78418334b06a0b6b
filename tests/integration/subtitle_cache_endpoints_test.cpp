/*
 * Drives the subtitle cache over HTTP against a real server on a temporary data directory, and
 * checks the answers, the files left under "subtitles" and the log lines. Most cases share one
 * fixture whose helpers post, get and delete by video id, while the parameterized suites derive
 * from it and add a table of cases. A video id reaches the disk as a derived file name, so several
 * cases compare the id in the answer, the id in the file and the name of the file separately. The
 * races use threads, a raw connection or a gate on parsing to fix the order in which requests
 * overlap. The last two cases build their own server, because their settings must be on disk
 * before it starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "parse_gate.hpp"
#include "raw_connection.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

// The id is percent-encoded so that ids such as "/etc/passwd" or "..\\..\\win" arrive as one query
// value instead of altering the target.
std::string target_for(std::string_view video_id) {
  return "/api/v1/cache/subtitle?video_id=" + url_encode(video_id);
}

Json cue_list(const std::string& prefix, int count) {
  Json cues = Json::array();
  for (int i = 0; i < count; ++i) {
    cues.push_back(Json{{"cue_id", prefix + std::to_string(i)},
                        {"text", prefix + " line " + std::to_string(i)},
                        {"start_time", i * 2.5},
                        {"end_time", i * 2.5 + 2}});
  }
  return cues;
}

// Members are built in order and destroyed in reverse, so the directory exists before the server
// starts and outlives it. Swapping the two would let the server run without its directory.
class SubtitleEndpoints : public testing::Test {
 protected:
  TempDataDir data;
  TestServer server;

  std::filesystem::path folder() const { return data.data_dir() / "subtitles"; }

  HttpAnswer save(const Json& body) const {
    return server.request("POST", "/api/v1/cache/subtitle", body.dump());
  }
  HttpAnswer read(std::string_view video_id) const {
    return server.request("GET", target_for(video_id));
  }
  HttpAnswer remove(std::string_view video_id) const {
    return server.request("DELETE", target_for(video_id));
  }

  // Lists the names in the folder rather than checking one path, so a second or leftover file
  // fails a test as surely as a missing one.
  std::vector<std::string> stored_names() const { return file_names(folder()); }
};

// The ids run b, a, c, so a sorted answer would fail. An absent time and an explicit null both
// read back as null, whole numbers come back as doubles (12 as 12.0), and the answer has its own
// key order: cue "c" is sent with end_time first and returned with start_time first.
TEST_F(SubtitleEndpoints, ASaveIsReadBackInOrderWithNullsForMissingTimes) {
  LogCapture log;
  const auto saved = save(Json::parse(R"({"video_id": "vid-1", "cues": [
      {"cue_id": "b", "text": "second", "start_time": 12, "end_time": 13.5},
      {"cue_id": "a", "text": "first"},
      {"cue_id": "c", "text": "third", "end_time": null, "start_time": 0.25}]})"));
  EXPECT_EQ(saved.status, 200u);
  EXPECT_EQ(saved.body, R"({"saved":true,"count":3})");

  const auto answer = read("vid-1");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            R"({"video_id":"vid-1","cues":[)"
            R"({"cue_id":"b","text":"second","start_time":12.0,"end_time":13.5},)"
            R"({"cue_id":"a","text":"first","start_time":null,"end_time":null},)"
            R"({"cue_id":"c","text":"third","start_time":0.25,"end_time":null}]})");
  // One INFO line per request, in the order of the requests, and nothing else at that level.
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"字幕已缓存: video_id=vid-1, cues=3",
                                                            "字幕缓存命中: video_id=vid-1"}));
}

// The name is 240 + 5 = 245 bytes with ".json", under the limit of 255, so the id is stored
// unshortened and the cut at 200 characters shows in the log alone.
TEST_F(SubtitleEndpoints, LogLinesNameALongIdCutTo200Characters) {
  const std::string id(240, 'v');  // a file name that every file system takes
  const std::string logged = std::string(200, 'v') + "...";
  LogCapture log;
  EXPECT_EQ(save(Json{{"video_id", id}, {"cues", cue_list("c", 1)}}).status, 200u);
  EXPECT_EQ(read(id).json()["video_id"], id);  // the answer's id is the id itself
  EXPECT_EQ(remove(id).status, 200u);
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"字幕已缓存: video_id=" + logged + ", cues=1",
                                      "字幕缓存命中: video_id=" + logged, "字幕缓存已删除: video_id=" + logged}));
}

// An absent "cues" is not an error: it counts as zero cues, and the file holds an explicit empty
// array instead of leaving the key out.
TEST_F(SubtitleEndpoints, ASaveWithoutCuesStoresAnEmptyList) {
  const auto saved = save(Json{{"video_id", "bare"}});
  EXPECT_EQ(saved.body, R"({"saved":true,"count":0})");
  EXPECT_EQ(Json::parse(read_text(folder() / "bare.json"))["cues"], Json::array());
  EXPECT_EQ(read("bare").body, R"({"video_id":"bare","cues":[]})");
}

// A miss is a 200 with no cues, the same answer as for a saved empty list; a client cannot tell
// the two apart by the body. No line of any level is logged, so the hit message stays reserved for
// files that exist.
TEST_F(SubtitleEndpoints, AnUnknownIdReadsAsAnEmptyListAndLogsNothing) {
  LogCapture log;
  const auto answer = read("never saved");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"video_id":"never saved","cues":[]})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(SubtitleEndpoints, DeletingTwiceAnswersTrueThenFalse) {
  save(Json{{"video_id", "gone"}, {"cues", cue_list("g", 2)}});
  // The capture starts after the save, so the save's own line is not among those compared below.
  // The second removal, which finds no file, adds no line.
  LogCapture log;
  const auto first = remove("gone");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"deleted":true})");
  EXPECT_FALSE(std::filesystem::exists(folder() / "gone.json"));
  const auto second = remove("gone");
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.body, R"({"deleted":false})");
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"字幕缓存已删除: video_id=gone"});
}

// "-" and "." both become "_", so "abc-1", "abc.1" and "abc_1" all name abc_1.json and the last
// save replaces the earlier one whole: two cues remain, not three or five. The answer repeats the
// id that was asked for, while the file keeps the id it was saved under, here "abc.1".
TEST_F(SubtitleEndpoints, IdsThatDifferOnlyInPunctuationShareOneFile) {
  save(Json{{"video_id", "abc-1"}, {"cues", cue_list("first", 3)}});
  save(Json{{"video_id", "abc.1"}, {"cues", cue_list("second", 2)}});
  EXPECT_EQ(stored_names(), std::vector<std::string>{"abc_1.json"});
  const Json answer = read("abc_1").json();
  EXPECT_EQ(answer["video_id"], "abc_1");
  EXPECT_EQ(answer["cues"], cue_list("second", 2));
  EXPECT_EQ(Json::parse(read_text(folder() / "abc_1.json"))["video_id"], "abc.1");
}

// The empty id gives ".json" and the id ".json" gives "_json.json", since the dot of an id is
// replaced before the extension is added. Were it kept, or the extension left off, the two could
// meet in one file.
TEST_F(SubtitleEndpoints, TheEmptyIdAndDotJsonHaveFilesOfTheirOwn) {
  save(Json{{"video_id", ""}, {"cues", cue_list("empty", 1)}});
  save(Json{{"video_id", ".json"}, {"cues", cue_list("dot", 2)}});
  EXPECT_EQ(stored_names(), (std::vector<std::string>{".json", "_json.json"}));
  EXPECT_EQ(read("").json()["cues"], cue_list("empty", 1));
  EXPECT_EQ(read(".json").json()["cues"], cue_list("dot", 2));
}

// The count is of copies, not of bytes: 84 copies of a three-byte ideograph are 252 bytes, and the
// file name limit is measured in bytes.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

struct IdCase {
  const char* name;
  std::string video_id;
  std::string file_name;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class VideoIdLengths : public SubtitleEndpoints, public testing::WithParamInterface<IdCase> {};

// Ids whose plain file name would pass the file system's 255 bytes get a shorter one of
// their own; every other name stays what it was, so files stored before are found.
TEST_P(VideoIdLengths, AreSavedReadAndDeletedUnderOneFile) {
  const IdCase& c = GetParam();
  const auto saved = save(Json{{"video_id", c.video_id}, {"cues", cue_list("x", 1)}});
  EXPECT_EQ(saved.body, R"({"saved":true,"count":1})");
  // The exact name is compared, since a change to the naming would leave files that were stored
  // earlier unreachable. Reading back through the same server could not show that.
  EXPECT_EQ(stored_names(), std::vector<std::string>{c.file_name});
  const auto answer = read(c.video_id);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.json()["video_id"], c.video_id);
  EXPECT_EQ(answer.json()["cues"], cue_list("x", 1));
  // HEAD on the same target is answered like the GET, with the long encoded id in its query.
  EXPECT_EQ(server.request("HEAD", target_for(c.video_id)).status, 200u);
  EXPECT_EQ(remove(c.video_id).body, R"({"deleted":true})");
  EXPECT_TRUE(stored_names().empty());
  EXPECT_EQ(read(c.video_id).json()["cues"], Json::array());
}

// With ".json", 250 letters make exactly 255 bytes and stay whole; 251 would make 256 and are
// shortened. The short form is a prefix, "_", 16 hex digits and ".json", which leaves 255 - 22 =
// 233 bytes for the prefix. Ideographs are never split: 77 of them take 231 bytes, and a 78th
// would need 234. In the URL, 30 characters come before the run of "q", so 203 of those fit. The
// prefix is cut after punctuation has been replaced.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoIdLengths,
    testing::Values(IdCase{"short_id", "dQw4w9WgXcQ", "dQw4w9WgXcQ.json"},
                    IdCase{"80_ideographs", repeated("\u5b57", 80), repeated("\u5b57", 80) + ".json"},
                    IdCase{"250_letters", std::string(250, 'a'), std::string(250, 'a') + ".json"},
                    IdCase{"251_letters", std::string(251, 'a'), std::string(233, 'a') + "_772f911dd9d66928.json"},
                    IdCase{"84_ideographs", repeated("\u5b57", 84), repeated("\u5b57", 77) + "_e32a690ecb6bb068.json"},
                    IdCase{"a_url_of_2000_characters", "https://video.example/watch?v=" + std::string(1970, 'q'),
                           "https___video_example_watch_v_" + std::string(203, 'q') + "_9c66352e50d717f8.json"}),
    [](const testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

// Walks the whole tree under the root and keeps regular files only, so the creation of the
// "subtitles" directory itself does not count as a difference.
std::set<std::filesystem::path> files_under(const std::filesystem::path& root) {
  std::set<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) found.insert(entry.path());
  }
  return found;
}

// Each dot, slash and backslash becomes one underscore: "../config" has three such characters and
// gives "___config.json". No separator survives, so no id can name another directory.
TEST_F(SubtitleEndpoints, PathLikeIdsStayInsideTheFolder) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"../../../../escape", "____________escape.json"},
      {"../config", "___config.json"},
      {"/etc/passwd", "_etc_passwd.json"},
      {"..\\..\\win", "______win.json"},
      {"a/../../b", "a_______b.json"},
      {"..", "__.json"}};
  // Taken while the server is running, so files it has already written are part of the baseline.
  // The set grows by one name per id, and the exact comparison after the loop catches both a file
  // in the wrong place and one that is missing.
  const auto before = files_under(data.root());
  std::set<std::filesystem::path> expected = before;
  for (const auto& [id, name] : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(save(Json{{"video_id", id}, {"cues", cue_list(id, 1)}}).status, 200u);
    expected.insert(folder() / name);
    EXPECT_EQ(read(id).json()["cues"], cue_list(id, 1));
  }
  EXPECT_EQ(files_under(data.root()), expected);
  for (const auto& [id, name] : ids) EXPECT_EQ(remove(id).body, R"({"deleted":true})");
  // Removal goes through the same mapping as saving: every added file is gone and nothing that was
  // there before has been touched.
  EXPECT_EQ(files_under(data.root()), before);
}

TEST_F(SubtitleEndpoints, TheStoredFileIsJsonFileTextWithCharactersAsThemselves) {
  save(Json::parse(R"({"cues": [
      {"end_time": 13, "text": "你好，\"世界\"\n😀", "cue_id": "1", "start_time": 12},
      {"cue_id": "2", "text": "tab\there", "start_time": 1e-05}],
    "source": "page", "title": "中文标题", "video_id": "中文-1", "ignored": true})"));
  const std::string lf = R"({
  "video_id": "中文-1",
  "url": null,
  "title": "中文标题",
  "language": "en",
  "source": "page",
  "cues": [
    {
      "cue_id": "1",
      "text": "你好，\"世界\"\n😀",
      "start_time": 12.0,
      "end_time": 13.0
    },
    {
      "cue_id": "2",
      "text": "tab\there",
      "start_time": 1e-05,
      "end_time": null
    }
  ]
})";
  // The file uses the platform's line breaks, so the expected text is converted from LF. Only real
  // newlines match here: the "\n" inside the cue's text is a backslash and a letter in the raw
  // string, and stays as it is.
  std::string expected;
  const std::string_view line_break = platform::line_break(platform::current_os());
  for (char c : lf) {
    if (c == '\n') {
      expected += line_break;
    } else {
      expected += c;
    }
  }
  // Only the "-" of the id is replaced in the name; the ideographs are kept.
  EXPECT_EQ(read_text(folder() / "中文_1.json"), expected);
}

// Four writers save lists of 300 cues under "race-1" while two readers ask for "race.1", which is
// the same file. Each list has its own prefix ("w0-" to "w3-"), so a mixture of two saves equals
// none of them.
TEST_F(SubtitleEndpoints, ManyConcurrentSavesAndReadsOfOneIdLeaveOneWholeList) {
  constexpr int kWriters = 4;
  constexpr int kSavesEach = 6;
  constexpr int kReaders = 2;
  constexpr int kReadsEach = 10;
  std::vector<Json> lists;
  for (int w = 0; w < kWriters; ++w) lists.push_back(cue_list("w" + std::to_string(w) + "-", 300));

  // Worker threads only record what went wrong, under the mutex; the comparison is made on the
  // main thread once they have all been joined.
  std::mutex mutex;
  std::vector<std::string> faults;
  const auto fault = [&](std::string text) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  };
  // An empty list is accepted because a reader may arrive before the first save is done. The lists
  // are complete before any thread starts and are only read afterwards, so they need no lock.
  const auto is_one_whole_list = [&](const Json& cues) {
    return cues.empty() || std::find(lists.begin(), lists.end(), cues) != lists.end();
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value: the loop changes it, and may have ended, before
    // the thread uses it.
    threads.emplace_back([&, w] {
      const std::string body = Json{{"video_id", "race-1"}, {"cues", lists[w]}}.dump();
      for (int i = 0; i < kSavesEach; ++i) {
        const auto answer = server.request("POST", "/api/v1/cache/subtitle", body);
        if (answer.body != R"({"saved":true,"count":300})") fault("save: " + answer.body);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kReadsEach; ++i) {
        const auto answer = server.request("GET", target_for("race.1"));
        if (answer.status != 200) {
          fault("read status " + std::to_string(answer.status));
        } else if (!is_one_whole_list(answer.json()["cues"])) {
          fault("read a mixed list");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(faults, std::vector<std::string>{});
  const Json stored = Json::parse(read_text(folder() / "race_1.json"));
  EXPECT_TRUE(is_one_whole_list(stored["cues"]));
  // The check above would also accept an empty list, so the size is compared too. The folder must
  // then hold this one file, with no temporary file left beside it.
  EXPECT_EQ(stored["cues"].size(), 300u);
  EXPECT_EQ(stored_names(), std::vector<std::string>{"race_1.json"});
}

// A long save of a video whose body is still coming, or still being parsed, when a later
// save or removal of the same video's file is done: the later request decides what stays,
// whichever of the two is answered last.
struct OvertakenCase {
  const char* name;
  bool held_in_parse;  // otherwise the client holds back half of the body
  bool later_removes;  // otherwise the later request saves one cue
};

void PrintTo(const OvertakenCase& c, std::ostream* os) { *os << c.name; }

class OvertakenSave : public SubtitleEndpoints, public testing::WithParamInterface<OvertakenCase> {};

TEST_P(OvertakenSave, TheLaterRequestWins) {
  // Puts an older list on disk first, so that the removal cases have a file to delete and can
  // expect "deleted":true.
  ASSERT_EQ(save(Json{{"video_id", "race-2"}, {"cues", cue_list("old", 2)}}).status, 200u);
  const std::string large = Json{{"video_id", "race-2"}, {"cues", cue_list("large", 20'000)}}.dump();
  // Content-Length announces the full size even when only half is sent at first, so the server
  // goes on waiting for the rest. "Connection: close" lets read_to_close end after the answer.
  const std::string head = "POST /api/v1/cache/subtitle HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Length: " + std::to_string(large.size()) + "\r\n\r\n";
  std::optional<ParseGate> gate;
  RawConnection early(server.port());
  if (GetParam().held_in_parse) {
    // The gate is set up after the first save and before the long body is sent, so it is the long
    // save that is held. Waiting for holds_one makes sure that request has arrived before the
    // later one is sent.
    gate.emplace();
    early.send(head + large);
    ASSERT_TRUE(gate->holds_one());
  } else {
    early.send(head + large.substr(0, large.size() / 2));
    // Its header has been read once its body holds its place in the budget.
    ASSERT_TRUE(eventually([&] { return server.http_server().pending_body_bytes() >= large.size(); }));
  }

  LogCapture log;
  if (GetParam().later_removes) {
    // Sent as "race.2" although the long save says "race-2": precedence is decided for the shared
    // file race_2.json, not for the spelling of the id. This request is answered completely while
    // the long one is still held.
    EXPECT_EQ(remove("race.2").body, R"({"deleted":true})");
  } else {
    EXPECT_EQ(save(Json{{"video_id", "race.2"}, {"cues", cue_list("small", 1)}}).body,
              R"({"saved":true,"count":1})");
  }
  // Only now can the early request finish, through the gate or through the second half of its
  // body, so it is the last to be answered.
  if (gate) {
    gate->open();
  } else {
    early.send(large.substr(large.size() / 2));
  }
  // The overtaken client is still told 200 with its full count of 20,000; that its list was not
  // written shows only in the files and in the log line below.
  const std::string answer = early.read_to_close();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with(R"({"saved":true,"count":20000})")) << answer.substr(0, 200);

  if (GetParam().later_removes) {
    EXPECT_EQ(stored_names(), std::vector<std::string>{});
    EXPECT_EQ(read("race-2").body, R"({"video_id":"race-2","cues":[]})");
  } else {
    EXPECT_EQ(read("race-2").json()["cues"], cue_list("small", 1));
  }
  EXPECT_TRUE(log.contains("INFO", "字幕保存已被之后到达的请求取代, 未写入: video_id=race-2, cues=20000"));
  // The next save of the video is written as ever.
  EXPECT_EQ(save(Json{{"video_id", "race-2"}, {"cues", cue_list("next", 3)}}).status, 200u);
  EXPECT_EQ(read("race-2").json()["cues"], cue_list("next", 3));
}

// The two flags are independent, so the table holds all four combinations.
INSTANTIATE_TEST_SUITE_P(
    Table, OvertakenSave,
    testing::Values(OvertakenCase{"body_coming_then_a_save", false, false},
                    OvertakenCase{"body_coming_then_a_removal", false, true},
                    OvertakenCase{"body_parsed_then_a_save", true, false},
                    OvertakenCase{"body_parsed_then_a_removal", true, true}),
    [](const testing::TestParamInfo<OvertakenCase>& info) { return std::string(info.param.name); });

// A file from elsewhere is read by the same rules as a request: the unknown "speaker" is dropped,
// 3 becomes 3.0 and missing times become null. The id in the answer is the one asked for, not the
// "other" stored in the file.
TEST_F(SubtitleEndpoints, AStoredFileIsTakenThroughTheCueModel) {
  std::filesystem::create_directories(folder());
  files::write_file_atomic(folder() / "old.json", R"({"video_id": "other", "cues": [
      {"cue_id": "1", "text": "a", "start_time": 3, "speaker": "x"},
      {"text": "b", "cue_id": "2", "end_time": 4.5}]})");
  EXPECT_EQ(read("old").body, R"({"video_id":"old","cues":[)"
                              R"({"cue_id":"1","text":"a","start_time":3.0,"end_time":null},)"
                              R"({"cue_id":"2","text":"b","start_time":null,"end_time":4.5}]})");
}

struct CorruptCase {
  const char* name;
  const char* content;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CorruptStoredFile : public SubtitleEndpoints,
                          public testing::WithParamInterface<CorruptCase> {};

// A file that cannot be read is not treated as a miss, which would answer 200 with no cues. It is
// neither repaired nor deleted: its content is compared after the failed read.
TEST_P(CorruptStoredFile, IsAnsweredWith500AndKeptOnDisk) {
  std::filesystem::create_directories(folder());
  files::write_file_atomic(folder() / "bad.json", GetParam().content);
  LogCapture log;
  EXPECT_EQ(read("bad").status, 500u);
  EXPECT_EQ(read_text(folder() / "bad.json"), GetParam().content);
  const auto errors = log.messages("ERROR");  // the router's line with the failure's trace
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("请求处理失败: GET /api/v1/cache/subtitle")) << errors[0];
}

// The rows fail at different depths: text that does not parse, bytes that are not UTF-8, a wrong
// top-level type, a wrong type for "cues", and a cue lacking a required field. An empty file is
// also an error, not an empty list. The UTF-8 row is an ordinary literal because \xff in a raw
// string would be four plain characters.
INSTANTIATE_TEST_SUITE_P(
    Table, CorruptStoredFile,
    testing::Values(CorruptCase{"cut_short", R"({"video_id": "bad", "cues": [{"cue_id": "1",)"},
                    CorruptCase{"not_utf8", "{\"cues\": [{\"cue_id\": \"\xff\", \"text\": \"\"}]}"},
                    CorruptCase{"not_an_object", R"(["a", "b"])"},
                    CorruptCase{"cues_not_a_list", R"({"cues": {"cue_id": "1"}})"},
                    CorruptCase{"cue_without_text", R"({"cues": [{"cue_id": "1"}]})"},
                    CorruptCase{"empty_file", ""}),
    [](const testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  const char* location;  // how the "loc" of the first error begins, as JSON
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedRequest : public SubtitleEndpoints,
                       public testing::WithParamInterface<RefusedCase> {};

// "loc" is compared only as far as the expected array goes, so ["body"] also matches a longer path
// below the body. The size is asserted first because the loop indexes into it.
TEST_P(RefusedRequest, IsA422AndStoresNothing) {
  const auto& c = GetParam();
  const auto answer = server.request(c.method, c.target, c.body);
  EXPECT_EQ(answer.status, 422u) << answer.body;
  const Json detail = answer.json()["detail"];
  ASSERT_TRUE(detail.is_array()) << answer.body;
  const Json expected = Json::parse(c.location);
  const Json location = detail.at(0)["loc"];
  ASSERT_GE(location.size(), expected.size()) << answer.body;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(location[i], expected[i]) << answer.body;
  EXPECT_TRUE(stored_names().empty());
}

constexpr const char* kPath = "/api/v1/cache/subtitle";

// Indexes in "loc" count from zero, so the second cue is 1. A bare 1e999 is refused at the body as
// a whole, while "1e999" in quotes is valid JSON and is refused at its own field, as "nan" and
// "-inf" are.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRequest,
    testing::Values(
        RefusedCase{"read_without_id", "GET", kPath, "", R"(["query", "video_id"])"},
        RefusedCase{"delete_without_id", "DELETE", "/api/v1/cache/subtitle?id=x", "",
                    R"(["query", "video_id"])"},
        RefusedCase{"malformed_json", "POST", kPath, R"({"video_id": "x", )", R"(["body"])"},
        RefusedCase{"empty_body", "POST", kPath, "", R"(["body"])"},
        RefusedCase{"body_not_an_object", "POST", kPath, R"(["x"])", R"(["body"])"},
        RefusedCase{"save_without_id", "POST", kPath, R"({"cues": []})", R"(["body", "video_id"])"},
        RefusedCase{"id_not_a_string", "POST", kPath, R"({"video_id": 7})",
                    R"(["body", "video_id"])"},
        RefusedCase{"cue_without_text", "POST", kPath,
                    R"({"video_id": "x", "cues": [{"cue_id": "1", "text": "a"}, {"cue_id": "2"}]})",
                    R"(["body", "cues", 1, "text"])"},
        RefusedCase{"time_as_word", "POST", kPath,
                    R"({"video_id": "x", "cues": [{"cue_id": "1", "text": "a", "start_time": "soon"}]})",
                    R"(["body", "cues", 0, "start_time"])"},
        RefusedCase{"time_as_nan_text", "POST", kPath,
                    R"({"video_id": "x", "cues": [{"cue_id": "1", "text": "a", "end_time": "nan"}]})",
                    R"(["body", "cues", 0, "end_time"])"},
        RefusedCase{"time_as_infinity_text", "POST", kPath,
                    R"({"video_id": "x", "cues": [{"cue_id": "1", "text": "a", "start_time": "-inf"}]})",
                    R"(["body", "cues", 0, "start_time"])"},
        RefusedCase{"time_beyond_a_double", "POST", kPath,
                    R"({"video_id": "x", "cues": [{"cue_id": "1", "text": "a", "start_time": 1e999}]})",
                    R"(["body"])"},
        RefusedCase{"time_text_beyond_a_double", "POST", kPath,
                    R"({"video_id": "x", "cues": [{"cue_id": "1", "text": "a", "end_time": "1e999"}]})",
                    R"(["body", "cues", 0, "end_time"])"},
        RefusedCase{"cues_not_a_list", "POST", kPath, R"({"video_id": "x", "cues": "a"})",
                    R"(["body", "cues"])"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Written without the fixture, whose server would already be running before the setting could be
// stored. With cache_subtitles false the save still creates its file.
TEST(SubtitleCacheSetting, SavesHappenWhateverCacheSubtitlesSays) {
  TempDataDir data;
  data.write_config(Json{{"cache_subtitles", false}});
  TestServer server;
  EXPECT_EQ(server.request("POST", "/api/v1/cache/subtitle", R"({"video_id": "kept"})").body,
            R"({"saved":true,"count":0})");
  EXPECT_TRUE(std::filesystem::exists(data.data_dir() / "subtitles" / "kept.json"));
}

// A stored list is read, and its answer built, within the memory the server allows the
// requests being answered at once: a file whose text and tree would pass all of it is
// answered 413 and stays on disk, a smaller one is read as ever.
TEST(SubtitleCacheMemory, AStoredListTooLargeForTheBudgetIsRefusedAndKept) {
  TempDataDir data;
  // 4 << 20 is 4,194,304 bytes, for the text of a stored file and its parsed tree together.
  data.write_config(Json{{"http_max_pending_body_bytes", 4 << 20}});
  TestServer server;
  const std::filesystem::path folder = data.data_dir() / "subtitles";
  const Json large{{"video_id", "large"}, {"cues", cue_list("a long line of a long film", 20'000)}};
  files::write_file_atomic(folder / "large.json", large.dump(2));
  // Guards the premise: were the generated list to shrink, the refusal below would no longer be
  // tested. The text comes to about 3.5 million bytes, below the budget on its own, so it is the
  // tree beside it that goes over.
  ASSERT_GT(std::filesystem::file_size(folder / "large.json"), 2u << 20);
  const Json small{{"video_id", "small"}, {"cues", cue_list("s", 10)}};
  files::write_file_atomic(folder / "small.json", small.dump(2));

  const auto refused = server.request("GET", target_for("large"));
  EXPECT_EQ(refused.status, 413u);
  // The wording is that of a request body that is too large, though here it answers a GET.
  EXPECT_EQ(refused.body, R"({"detail":"Request body too large"})");
  EXPECT_TRUE(std::filesystem::exists(folder / "large.json"));
  EXPECT_EQ(server.request("GET", target_for("small")).json()["cues"], cue_list("s", 10));
}

}  // namespace
}  // namespace ostrelo
