// Read-ahead: while a video's lines are read aloud, the speech of the next few lines is
// made before they are asked for, so that each line is answered from the audio cache.
//
// A line asked for (a speech request that may use the cache, with a video id and a cue
// id) whose cue is in the video's stored cue list starts it: the next `lines` cues with a
// text are prepared with the request's voice settings, as written when the request's text
// is the cue's text, or first translated (with the languages of the translation that the
// translation engine gave for the cue's text, when that is the request's text). Anything
// else starts nothing.
//
// Polite and bounded: one read-ahead for the whole service, one line at a time, on the
// event loop; a new line asked for replaces what is still queued; a line is started only
// while no live speech request waits for audio, a line whose audio is in the cache (or in
// the making) is passed over, and nothing goes further than `lines` cues past the last
// line asked for. The first line that fails ends the queue (one info line in the log); a
// removal of the video's cue list ends it too.
//
// Of the stored lists only that of the video last asked for is kept in memory (its cue
// ids and texts), read once from its file on the worker pool, and read again only after
// the list was saved anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "read_ahead/cue_list.hpp"
#include "subtitles/subtitle_cache.hpp"
#include "translate/translation_engine.hpp"
#include "tts/routes.hpp"
#include "tts/shared_syntheses.hpp"

namespace ostrelo::read_ahead {

namespace asio = boost::asio;

// Default and bounds of the setting tts_read_ahead.
inline constexpr std::int64_t kDefaultLines = 3;
inline constexpr std::int64_t kMostLines = 10;

// The setting tts_read_ahead: lines prepared ahead, a whole number from 0 (off) to 10;
// anything else (or nothing) gives 3.
std::size_t lines_setting(const Config& config);

// The most memory that reading one stored cue list may take (its text and its tree):
// a list beyond it is not read ahead.
inline constexpr std::size_t kMostListBytes = 64 * 1024 * 1024;

class ReadAhead {
 public:
  // `lines` above 0. The three features must outlive it.
  ReadAhead(std::size_t lines, subtitles::SubtitleCache& cue_lists, translate::TranslationEngine& translation,
            tts::SharedSyntheses& speech);

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The loop that serves the requests; nothing is read ahead before this.
  void start(const asio::any_io_executor& loop);

  // The speech endpoint's news of a line asked for.
  void line_asked(const tts::AskedLine& asked);
  // The subtitle cache's news of a saved or removed cue list.
  void cue_list_changed(const std::string& video_id, subtitles::SubtitleCache::Change change);

 private:
  struct KeptList {
    std::filesystem::path file;
    std::shared_ptr<const CueList> cues;  // null: no usable list for this file
  };
  // The languages of a translation to repeat for the next lines.
  struct Languages {
    std::string target;
    std::string source;
  };

  asio::awaitable<void> work_through_triggers();
  asio::awaitable<void> follow(tts::AskedLine asked);
  asio::awaitable<void> prepare_queue(const tts::AskedLine& asked, const CueList& cues, std::size_t position,
                                      const std::optional<Languages>& translation);
  asio::awaitable<std::shared_ptr<const CueList>> cue_list_of(const std::string& video_id,
                                                              const std::filesystem::path& file);
  // Whether the queue being worked through has given way: to a newer line asked for, or
  // to the removal of its list.
  bool given_way() const;
  void stop(const tts::AskedLine& asked, std::string_view reason) const;

  std::size_t lines_;
  subtitles::SubtitleCache& cue_lists_;
  translate::TranslationEngine& translation_;
  tts::SharedSyntheses& speech_;
  std::optional<asio::any_io_executor> loop_;

  std::optional<tts::AskedLine> pending_;  // the line asked for last, not yet followed
  bool running_ = false;
  std::optional<KeptList> kept_;
  std::uint64_t list_changes_ = 0;  // saves and removals seen, of any list
  std::filesystem::path followed_file_;  // the list of the queue being worked through
  bool followed_removed_ = false;
};

}  // namespace ostrelo::read_ahead
