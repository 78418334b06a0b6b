/*
 * Carries log lines from the threads that log them to standard error and to a size-limited file. A
 * caller only copies its message into a queue under a mutex; one writer thread swaps the whole
 * queue out, hands it line by line to the target sink and flushes that once per batch. One
 * condition variable wakes the writer, the other wakes callers that wait for room or for a flush.
 * The two output sinks format a line when it reaches them and hold the text until the flush. The
 * file sink counts its bytes, and renames a full file before opening a new one.
 */
#include "core/log_sinks.hpp"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "platform/platform.hpp"

namespace ostrelo::log {
namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kCyan = "\033[36m";

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\033[36m\033[1m";
    case spdlog::level::debug: return "\033[34m\033[1m";
    case spdlog::level::info: return "\033[1m";
    case spdlog::level::warn: return "\033[33m\033[1m";
    case spdlog::level::err: return "\033[31m\033[1m";
    case spdlog::level::critical: return "\033[41m\033[1m";
    default: return "";
  }
}

std::tm local_time(std::chrono::system_clock::time_point when) {
  return platform::local_time(std::chrono::system_clock::to_time_t(when));
}

// A result that does not fit in the buffer comes back as an empty string, since strftime then
// returns 0.
std::string format_time(std::chrono::system_clock::time_point when, const char* layout) {
  const std::tm parts = local_time(when);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, layout, &parts);
  return std::string(buffer, n);
}

// Eight is the length of "CRITICAL", so the columns after the level line up: "INFO" gets four
// spaces.
std::string padded_level(spdlog::level::level_enum level) {
  std::string name(level_name(level));
  if (name.size() < 8) name.append(8 - name.size(), ' ');
  return name;
}

std::string_view view(spdlog::string_view_t text) { return {text.data(), text.size()}; }

// One line of the standard-error layout, optionally with colour codes.
std::string format_stderr_line(const spdlog::details::log_msg& msg, bool colour,
                               std::string_view time) {
  const std::string level = padded_level(msg.level);
  std::string line;
  line.reserve(msg.payload.size() + 64);
  auto put = [&](std::string_view text, std::string_view code) {
    if (colour && !code.empty()) {
      line += code;
      line += text;
      line += kReset;
    } else {
      line += text;
    }
  };
  put(time, kGreen);
  line += " | ";
  put(level, level_colour(msg.level));
  line += " | ";
  put(view(msg.logger_name), kCyan);
  line += " - ";
  put(view(msg.payload), level_colour(msg.level));
  line += '\n';
  return line;
}

std::string format_file_line(const spdlog::details::log_msg& msg, std::string_view time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          msg.time.time_since_epoch()) % 1000;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis.count()));
  std::string line;
  line.reserve(msg.payload.size() + 64);
  line += time;
  line += fraction;
  line += " | ";
  line += padded_level(msg.level);
  line += " | ";
  line += view(msg.logger_name);
  line += " - ";
  line += view(msg.payload);
  line += '\n';
  return line;
}

// For "app.log" the name must start with "app.", end with ".log" and be longer than both together.
// "app.log" has 7 characters against 4 + 4, so the current file never matches; "app.x.log" does.
bool is_rotation_of(const std::filesystem::path& candidate, const std::filesystem::path& base) {
  const std::string name = platform::path_to_utf8(candidate.filename());
  const std::string stem = platform::path_to_utf8(base.stem()) + ".";
  const std::string extension = platform::path_to_utf8(base.extension());
  return name.size() > stem.size() + extension.size() && name.starts_with(stem) &&
         name.ends_with(extension);
}

}  // namespace

// Formats only when the second changes. The returned view points into the cached text, so use it
// before the next call.
std::string_view SecondsText::of(std::chrono::system_clock::time_point when) {
  const auto second =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  if (second != second_) {
    text_ = format_time(when, "%Y-%m-%d %H:%M:%S");
    second_ = second;
  }
  return text_;
}

// Starting the thread is part of the initialisation, so writer_ must be declared after every
// member that run() uses.
BackgroundSink::BackgroundSink(spdlog::sink_ptr target, std::size_t capacity)
    : target_(std::move(target)), capacity_(capacity), writer_([this] { run(); }) {}

BackgroundSink::~BackgroundSink() {
  {
    // Set under the mutex, so that the writer cannot check its condition, miss the change and then
    // sleep through the notification. The join then waits until the queue is drained.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  has_lines_.notify_one();
  writer_.join();
}

void BackgroundSink::log(const spdlog::details::log_msg& msg) {
  std::unique_lock lock(mutex_);
  // A full queue blocks the caller until the writer has finished a batch; no line is dropped here.
  has_written_.wait(lock, [&] { return waiting_.size() < capacity_; });
  // The message only refers to its text, so the queue keeps a copy that outlives this call.
  waiting_.emplace_back(msg);
  ++handed_over_;
  // While writing, the writer needs no signal: it checks the queue again before it sleeps. While
  // gathering, it is woken early only for a batch that is due.
  const bool wake = writer_state_ == Writer::idle ||
                    (writer_state_ == Writer::gathering && batch_is_due());
  lock.unlock();
  if (wake) has_lines_.notify_one();
}

void BackgroundSink::flush() {
  std::unique_lock lock(mutex_);
  // Lines logged by others after this point do not prolong the wait: with 120 handed over and 100
  // written, it ends once written_ reaches 120.
  const std::uint64_t goal = handed_over_;
  if (written_ >= goal) return;
  flush_wanted_ = true;
  has_lines_.notify_one();
  has_written_.wait(lock, [&] { return written_ >= goal; });
}

// Call with mutex_ held. Half the capacity is enough, so that callers still find room while the
// writer wakes up.
bool BackgroundSink::batch_is_due() const {
  return stopping_ || flush_wanted_ || waiting_.size() >= capacity_ / 2;
}

void BackgroundSink::run() {
  constexpr auto kGatherTime = std::chrono::milliseconds(5);
  std::vector<spdlog::details::log_msg_buffer> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    writer_state_ = Writer::idle;
    has_lines_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and everything is written
    writer_state_ = Writer::gathering;
    // Waits briefly for more lines so that they share one write; a flush, a stop or a half-full
    // queue ends the wait.
    has_lines_.wait_for(lock, kGatherTime, [&] { return batch_is_due(); });
    writer_state_ = Writer::writing;
    flush_wanted_ = false;
    // The queue takes over the emptied vector and its storage. The lock is released for the slow
    // writing, so callers can go on queueing.
    batch.swap(waiting_);
    lock.unlock();
    write(batch);
    lock.lock();
    // Counted only after the target was flushed, because flush() relies on it. Lines that a sink
    // refused count too, or flush() would wait forever.
    written_ += batch.size();
    batch.clear();
    has_written_.notify_all();
  }
}

void BackgroundSink::write(std::vector<spdlog::details::log_msg_buffer>& batch) {
  // A sink that throws must not end the writer: the lines it refused are dropped, the
  // others still go out.
  for (const auto& msg : batch) {
    try {
      target_->log(msg);
    } catch (...) {
    }
  }
  try {
    target_->flush();
  } catch (...) {
  }
}

StderrSink::StderrSink(bool colour) : colour_(colour) {}

void StderrSink::sink_it_(const spdlog::details::log_msg& msg) {
  pending_ += format_stderr_line(msg, colour_, seconds_.of(msg.time));
  // Bounds the text held between flushes when a batch is large.
  constexpr std::size_t kMostKept = 64 * 1024;
  if (pending_.size() >= kMostKept) flush_();
}

void StderrSink::flush_() {
  platform::write_stderr(pending_);
  pending_.clear();
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, RotationPolicy policy)
    : path_(std::move(path)), policy_(policy) {
  open();
  delete_expired_rotations();
}

RotatingFileSink::~RotatingFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

void RotatingFileSink::open() {
  if (!try_open()) {
    throw std::filesystem::filesystem_error(
        "cannot open log file", path_, std::error_code(errno, std::generic_category()));
  }
}

bool RotatingFileSink::try_open() {
  file_ = platform::open_file(path_, "ab");
  if (file_ == nullptr) return false;
  // Room for a whole batch of lines, which then goes out in one write.
  std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
  std::error_code ec;
  // Appending keeps earlier content, so its length counts towards the limit. If the size cannot be
  // read, counting starts at 0.
  const auto size = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : size;
  return true;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string line = format_file_line(msg, seconds_.of(msg.time));
  // With a limit of 1000 bytes, 980 + 20 still fits and 990 + 20 rotates first. An empty file is
  // never rotated, so a line longer than the limit is still written, alone at first.
  if (file_ != nullptr && size_ > 0 && size_ + line.size() > policy_.max_bytes && may_retry()) {
    rotate();
  }
  // The file is closed here after a failed reopening. Lines are dropped until the next attempt is
  // allowed.
  if (file_ == nullptr) {
    if (!may_retry()) return;
    if (!try_open()) {
      pause_retries();
      return;
    }
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  size_ += line.size();
}

void RotatingFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

void RotatingFileSink::rotate() {
  // Closed before the renaming, since Windows commonly refuses to rename an open file.
  std::fclose(file_);
  file_ = nullptr;
  if (rename_current_file()) {
    delete_expired_rotations();
  } else {
    // Another program holds the file: go on appending to it and try again later.
    pause_retries();
  }
  if (!try_open()) pause_retries();
}

bool RotatingFileSink::rename_current_file() const {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          now.time_since_epoch()) % 1'000'000;
  char fraction[16];
  // Microseconds, padded to six digits (4512 gives "_004512"), keep rotations within one second
  // apart; a rename onto an existing name could replace that file.
  std::snprintf(fraction, sizeof fraction, "_%06d", static_cast<int>(micros.count()));
  const std::string stamp = format_time(now, "%Y-%m-%d_%H-%M-%S") + fraction;
  auto rotated = path_.parent_path() /
                 platform::path_from_utf8(platform::path_to_utf8(path_.stem()) + "." + stamp +
                                          platform::path_to_utf8(path_.extension()));
  std::error_code ec;
  std::filesystem::rename(path_, rotated, ec);
  return !ec;
}

void RotatingFileSink::delete_expired_rotations() const {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  // A directory that cannot be opened yields no entries, so nothing is deleted.
  for (const auto& entry : std::filesystem::directory_iterator(path_.parent_path(), ec)) {
    if (!entry.is_regular_file(ec) || !is_rotation_of(entry.path(), path_)) continue;
    const auto modified = entry.last_write_time(ec);
    // Age counts from the last write, not from the stamp in the name. A file whose time cannot be
    // read is kept.
    if (!ec && now - modified > policy_.retention) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace ostrelo::log
