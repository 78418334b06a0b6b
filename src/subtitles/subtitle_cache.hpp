// The subtitle cache: one JSON file per video in one folder, nothing kept in memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/arrival.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_parse.hpp"
#include "platform/platform.hpp"
#include "subtitles/latest_arrivals.hpp"
#include "subtitles/serial_lanes.hpp"

namespace ostrelo::subtitles {

// The file name of a video id: every letter (Lu, Ll, Lt, Lm, Lo) and every numeric
// character (decimal, digit, numeric) is kept, every other code point becomes "_", and
// ".json" is appended, so no separator or dot of the id reaches the name. On Windows a
// name that the system would take for a device (CON, NUL, COM1, ...) gets a "_" more,
// so that it stays an ordinary file. A name longer than the file system takes (255
// bytes; on Windows 255 UTF-16 units) keeps the longest prefix that leaves room for "_",
// the first 16 hex digits of the SHA-256 of the whole id and ".json": every id has one
// file, and names that fit are never changed.
std::string video_file_name(std::string_view video_id, platform::Os os);

class SubtitleCache {
 public:
  // Creates the folder and any missing parents; an existing folder is no error. Throws.
  explicit SubtitleCache(std::filesystem::path directory,
                         platform::Os os = platform::current_os());

  SubtitleCache(const SubtitleCache&) = delete;
  SubtitleCache& operator=(const SubtitleCache&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path video_path(std::string_view video_id) const;

  // The operations below are called from the event loop. Those of one file name are
  // applied one after another in the order they were called; the file work itself
  // runs on the worker pool. A save or removal given the arrival of its request is
  // applied only when no save or removal of a request that arrived later has been:
  // otherwise it was overtaken, and is left out as if it had been applied just before.

  // Replaces the id's file with `data` as a whole and returns the number of its cues
  // (0 without a "cues" list), also when a later request had overtaken it.
  asio::awaitable<std::size_t> save(std::string video_id, Json data, Arrival arrival = {});

  // The parsed content of the id's file; nothing when there is no file. A file that
  // is not JSON throws and is left as it is. With a budget, the file's text and its tree
  // take their memory from it, and so does an answer as long as that text, which the
  // caller may then write from the tree (json_parse::MemoryRefused when it refuses).
  asio::awaitable<std::optional<Json>> load(std::string video_id, json_parse::MemoryBudget* memory = nullptr);

  // Removes the id's file; false when there was none, or when a later request had
  // overtaken the removal (the file, if any, is then that request's).
  asio::awaitable<bool> remove(std::string video_id, Arrival arrival = {});

  // The text of the id's file handed to `read` on the worker pool, in its turn among the
  // operations of its file name, and what `read` makes of it; nothing when there is no
  // file. Logs nothing. For a reader that keeps only a part of a long list: neither the
  // text nor its tree reaches the event loop.
  template <typename Read>
  asio::awaitable<std::optional<std::invoke_result_t<Read&, std::string>>> read_text(std::string video_id, Read read) {
    using Result = std::invoke_result_t<Read&, std::string>;
    std::string file_name = video_file_name(video_id, os_);
    auto job = [path = path_of(file_name), read = std::move(read)]() mutable -> std::optional<Result> {
      std::optional<std::string> text = files::read_file(path);
      if (!text) return std::nullopt;
      return read(std::move(*text));
    };
    co_return co_await lanes_.run(std::move(file_name), std::move(job));
  }

  // What a change did to a video's file.
  enum class Change { saved, removed };
  // Told, on the event loop, of every save and of every removal that removed a file, with
  // the video id as given, once the file work is done. Must not block. Set before use.
  void on_change(std::function<void(const std::string& video_id, Change change)> observer) {
    observer_ = std::move(observer);
  }

 private:
  // The path of a file name made by video_file_name.
  std::filesystem::path path_of(const std::string& file_name) const;

  std::filesystem::path directory_;
  platform::Os os_;
  SerialLanes lanes_;
  LatestArrivals latest_;
  std::function<void(const std::string& video_id, Change change)> observer_;
};

}  // namespace ostrelo::subtitles
