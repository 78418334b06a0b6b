#include "read_ahead/read_ahead.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "core/async.hpp"
#include "core/echo.hpp"
#include "core/json_parse.hpp"
#include "core/log.hpp"
#include "core/number_setting.hpp"
#include "core/unicode.hpp"

namespace ostrelo::read_ahead {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("read_ahead");
  return instance;
}

// A fixed amount of memory for one parse, never given back while it runs.
class FixedBudget final : public json_parse::MemoryBudget {
 public:
  explicit FixedBudget(std::size_t bytes) : left_(bytes) {}
  Grant take(std::size_t bytes) override {
    if (bytes > left_) return Grant::too_large;
    left_ -= bytes;
    return Grant::granted;
  }
  std::size_t taken(std::size_t of) const { return of - left_; }

 private:
  std::size_t left_;
};

// After a parse that took this much, the memory it freed is handed back to the system.
constexpr std::size_t kReleaseAfterBytes = 32 * 1024 * 1024;

// Runs on the worker pool: the stored file's text to what read-ahead keeps of it.
std::shared_ptr<const CueList> cue_list_from_text(std::string text) {
  FixedBudget budget(kMostListBytes);
  json_parse::take_memory(budget, text.size());
  json_parse::Limits limits;
  limits.memory = &budget;
  Json stored = json_parse::parse(text, limits);
  std::string().swap(text);
  auto cues = std::make_shared<const CueList>(CueList::from_stored(std::move(stored)));
  if (budget.taken(kMostListBytes) >= kReleaseAfterBytes) release_free_memory_soon();
  return cues;
}

}  // namespace

std::size_t lines_setting(const Config& config) {
  return static_cast<std::size_t>(whole_number_setting(config, "tts_read_ahead", kDefaultLines, 0, kMostLines));
}

ReadAhead::ReadAhead(std::size_t lines, subtitles::SubtitleCache& cue_lists, translate::TranslationEngine& translation,
                     tts::SharedSyntheses& speech)
    : lines_(lines), cue_lists_(cue_lists), translation_(translation), speech_(speech) {}

void ReadAhead::start(const asio::any_io_executor& loop) { loop_ = loop; }

void ReadAhead::line_asked(const tts::AskedLine& asked) {
  if (!loop_) return;
  pending_ = asked;
  if (running_) return;  // the queue under way gives way to it
  running_ = true;
  asio::co_spawn(*loop_, work_through_triggers(), [](std::exception_ptr failure) {
    if (failure) log::error_with_trace(logger(), "预读失败", failure);
  });
}

void ReadAhead::cue_list_changed(const std::string& video_id, subtitles::SubtitleCache::Change change) {
  ++list_changes_;
  const std::filesystem::path file = cue_lists_.video_path(video_id);
  // Read again from the file when next needed.
  if (kept_ && kept_->file == file) kept_.reset();
  if (change != subtitles::SubtitleCache::Change::removed) return;
  if (running_ && followed_file_ == file) followed_removed_ = true;
  if (pending_ && cue_lists_.video_path(pending_->video_id) == file) pending_.reset();
}

asio::awaitable<void> ReadAhead::work_through_triggers() {
  // Cleared as the last trigger is done, not later: a line asked for after that starts
  // the next run. Cleared by the code that ends the run, not by a guard of the frame: a
  // loop destroyed while a line waits destroys the frame too, possibly after this object.
  try {
    while (pending_) {
      tts::AskedLine asked = std::move(*pending_);
      pending_.reset();
      co_await follow(std::move(asked));
    }
  } catch (...) {
    running_ = false;
    throw;
  }
  running_ = false;
}

asio::awaitable<void> ReadAhead::follow(tts::AskedLine asked) {
  followed_file_ = cue_lists_.video_path(asked.video_id);
  followed_removed_ = false;
  const std::shared_ptr<const CueList> cues = co_await cue_list_of(asked.video_id, followed_file_);
  if (!cues || given_way()) co_return;
  const std::optional<std::size_t> position = cues->position_of(asked.cue_id);
  if (!position) co_return;
  const std::string& cue_text = cues->at(*position).text;
  std::optional<Languages> translation;
  if (asked.line.text != cue_text) {
    // Spoken in translation only when the text is this engine's own answer for the cue.
    const auto answered = translation_.recent_answer(asked.line.text);
    if (!answered || answered->text != unicode::trim(cue_text)) co_return;
    translation = Languages{answered->target, answered->source};
  }
  co_await prepare_queue(asked, *cues, *position, translation);
}

asio::awaitable<void> ReadAhead::prepare_queue(const tts::AskedLine& asked, const CueList& cues, std::size_t position,
                                               const std::optional<Languages>& translation) {
  for (const std::size_t next : cues.following(position, lines_)) {
    if (given_way()) co_return;
    tts::SpeechLine line = asked.line;
    line.text = cues.at(next).text;
    std::optional<std::string> failure;
    if (translation) {
      try {
        line.text = co_await translation_.translate(std::move(line.text), translation->target, translation->source);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) {
        stop(asked, *failure);
        co_return;
      }
      if (unicode::is_blank(line.text)) continue;
    }
    if (co_await speech_.ready_or_under_way(line)) continue;
    co_await speech_.until_no_live_request_waits();
    // Nothing suspends from here until the synthesis has started.
    if (given_way()) co_return;
    try {
      co_await speech_.prepare(std::move(line));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      stop(asked, *failure);
      co_return;
    }
  }
}

asio::awaitable<std::shared_ptr<const CueList>> ReadAhead::cue_list_of(const std::string& video_id,
                                                                      const std::filesystem::path& file) {
  if (kept_ && kept_->file == file) co_return kept_->cues;
  const std::uint64_t changes_before = list_changes_;
  std::shared_ptr<const CueList> cues;
  try {
    auto read = [](std::string text) { return cue_list_from_text(std::move(text)); };
    auto found = co_await cue_lists_.read_text(video_id, std::move(read));
    if (found) cues = std::move(*found);
  } catch (const std::exception& e) {
    // A damaged or oversized list is not read ahead, and not read again until it changes.
    logger()->info("字幕列表无法用于预读: video_id={}: {}", echoed(video_id), e.what());
  }
  // A list saved or removed meanwhile may have been read before the change: not kept.
  if (list_changes_ == changes_before) kept_ = KeptList{file, cues};
  co_return cues;
}

bool ReadAhead::given_way() const { return pending_.has_value() || followed_removed_; }

void ReadAhead::stop(const tts::AskedLine& asked, std::string_view reason) const {
  logger()->info("预读停止: video_id={}, cue_id={}: {}", echoed(asked.video_id), echoed(asked.cue_id), reason);
}

}  // namespace ostrelo::read_ahead
