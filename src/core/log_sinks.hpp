// The two sinks of the service log: coloured lines on standard error, and a file
// rotated by size whose old rotations are deleted by age. Both are written by a thread
// of their own behind a BackgroundSink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>

namespace ostrelo::log {

// Hands each line to a thread of its own, which passes the lines in order to `target`
// and flushes it after each batch, so that a thread that logs (the event loop above all)
// never waits for a disk or a console. Once a line arrives the thread lets more gather
// for a few milliseconds, so that a busy service writes its lines in a few large writes
// instead of waking the thread for each. At most `capacity` lines wait: beyond that the
// logging thread waits for room rather than lose lines. flush() returns once every line
// handed over before it has reached the target and the target has been flushed.
class BackgroundSink final : public spdlog::sinks::sink {
 public:
  explicit BackgroundSink(spdlog::sink_ptr target, std::size_t capacity = 8192);
  // Writes what is still waiting, then ends the thread.
  ~BackgroundSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  enum class Writer { idle, gathering, writing };

  void run();
  bool batch_is_due() const;
  void write(std::vector<spdlog::details::log_msg_buffer>& batch);

  spdlog::sink_ptr target_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable has_lines_;    // the writer waits on it
  std::condition_variable has_written_;  // loggers wait on it for room or for a flush
  std::vector<spdlog::details::log_msg_buffer> waiting_;
  std::uint64_t handed_over_ = 0;  // lines given to log() so far
  std::uint64_t written_ = 0;      // lines passed to the target and flushed
  Writer writer_state_ = Writer::writing;
  bool flush_wanted_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

// The local time of a line to the second, "YYYY-MM-DD HH:mm:ss", worked out once per
// second: the lines of the same second reuse it.
class SecondsText {
 public:
  std::string_view of(std::chrono::system_clock::time_point when);

 private:
  std::int64_t second_ = -1;
  std::string text_;
};

// "YYYY-MM-DD HH:mm:ss | LEVEL    | module - message", coloured when asked:
// time green, module cyan, level and message in the level's colour. Lines are kept
// until the next flush and then written at once.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrSink(bool colour);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool colour_;
  std::string pending_;
  SecondsText seconds_;
};

struct RotationPolicy {
  std::uintmax_t max_bytes = 10'000'000;          // "10 MB"
  std::chrono::hours retention{24 * 7};           // "7 days"
  // After a rotation whose rename failed (another program holds the file) or a file that
  // could not be opened again, the sink waits this long before it tries again.
  std::chrono::milliseconds retry_pause{30'000};
};

// Appends UTF-8 lines to `path`. When the file would pass max_bytes it is renamed to
// "<stem>.<local time>.log" beside it and a new one is begun; rotated files older than
// the retention are deleted when the sink opens and at every rotation. Logging never
// fails the process: while the file cannot be opened (its folder removed, no descriptors
// left) lines go only to the other sinks, and the file is tried again after the pause.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, RotationPolicy policy);
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open();
  bool try_open();
  void rotate();
  bool rename_current_file() const;
  void delete_expired_rotations() const;
  bool may_retry() const { return std::chrono::steady_clock::now() >= retry_at_; }
  void pause_retries() { retry_at_ = std::chrono::steady_clock::now() + policy_.retry_pause; }

  std::filesystem::path path_;
  RotationPolicy policy_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
  std::chrono::steady_clock::time_point retry_at_{};
  SecondsText seconds_;
};

}  // namespace ostrelo::log
