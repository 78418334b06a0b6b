// The two sinks of the service log: coloured lines on standard error, and a file
// rotated by size whose old rotations are deleted by age.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace ostrelo::log {

// "YYYY-MM-DD HH:mm:ss | LEVEL    | module - message", coloured when asked:
// time green, module cyan, level and message in the level's colour.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrSink(bool colour);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool colour_;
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
};

}  // namespace ostrelo::log
