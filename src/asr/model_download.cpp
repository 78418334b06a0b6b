/*
 * Streams one HTTP answer into a ".part" file and turns that file into the target as the very last
 * step. Control runs from clearing leftovers, through picking and marking a fresh temporary name,
 * to receiving, flushing and replacing. The HTTP client pushes the body piece by piece into a sink
 * that writes, counts and logs; the sink's closing check must follow the fetch, since only then
 * are all bytes handed over. A failure while receiving, flushing or replacing removes the
 * temporary file and is passed on to the caller.
 */
#include "asr/model_download.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "asr/asr_log.hpp"
#include "core/files.hpp"
#include "http/client.hpp"
#include "platform/platform.hpp"

namespace ostrelo::asr {
namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kStallTimeout{60};  // a minute without a byte ends it
constexpr int kMaxRedirects = 10;
constexpr const char* kUserAgent = "Ostrelo-Service";

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The temporary file of a download: a name of its own for each download of this process,
// marked as in use while it runs. Any other temporary file of the same target was left by
// a download that ended with its process.
std::filesystem::path part_file_for(const std::filesystem::path& target) {
  // Shared by all downloads and atomic, so two threads fetching the same target still write to
  // different files. The first download of "a.bin" in a process uses ".a.bin.1.part", the next one
  // of any target gets number 2.
  static std::atomic<unsigned> counter{0};
  const std::string name = platform::path_to_utf8(target.filename());
  return target.parent_path() / platform::path_from_utf8(fmt::format(".{}.{}.part", name, ++counter));
}

void remove_abandoned_part_files(const std::filesystem::path& target) {
  // The dot after the name keeps other targets out: ".a.bin." does not match the leftovers of
  // "a.bin2".
  const std::string prefix = "." + platform::path_to_utf8(target.filename()) + ".";
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields an empty loop, and the
  // download goes on without the clean-up.
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = platform::path_to_utf8(entry.path().filename());
    if (!name.starts_with(prefix) || !name.ends_with(".part") || files::TemporaryInUse::includes(entry.path())) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

// Writes the answer into the temporary file and logs the progress.
class PartWriter final : public http::BodySink {
 public:
  PartWriter(const std::filesystem::path& part, std::string name) : name_(std::move(name)) {
    out_.open(part, std::ios::binary | std::ios::trunc);
    if (!out_) throw DownloadError(fmt::format("cannot create {}", platform::path_to_utf8(part)));
  }

  // An unknown length is kept as 0, which turns the progress lines off and keeps log_progress from
  // dividing by zero.
  void begin(std::optional<std::uint64_t> announced_length) override { total_ = announced_length.value_or(0); }

  void write(std::string_view piece) override {
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out_) throw DownloadError(fmt::format("download of {} failed: the file could not be written", name_));
    received_ += piece.size();
    log_progress();
  }

  // Throws when the file is not complete on disk.
  void finish() {
    // Closing writes out what the stream still buffers, so a full disk may show only here, after
    // every write seemed to succeed.
    out_.close();
    if (!out_) throw DownloadError(fmt::format("download of {} failed: the file could not be written", name_));
    if (received_ == 0) throw DownloadError(fmt::format("download of {} failed: the server sent an empty file", name_));
  }

  std::uint64_t received() const { return received_; }

 private:
  void log_progress() {
    if (total_ == 0) return;
    // Whole tenths, rounded down: 25 of 100 bytes give 2, logged as 20%. The cap holds the figure
    // at 100% if more arrives than was announced.
    const int tenths = static_cast<int>(std::min<std::uint64_t>(10, received_ * 10 / total_));
    // Each tenth is logged at most once; a large piece that jumps from 1 to 4 logs 40% alone.
    if (tenths <= logged_tenths_) return;
    logged_tenths_ = tenths;
    logger()->info("[ASR] 下载 {}: {}%（{:.1f}/{:.1f} MB）", name_, tenths * 10, megabytes(received_),
                   megabytes(total_));
  }

  std::string name_;
  std::ofstream out_;
  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;
  int logged_tenths_ = 0;
};

http::ClientOptions download_options(const DownloadOptions& options) {
  http::ClientOptions client;
  client.connect_timeout = kConnectTimeout;
  client.stall_timeout = kStallTimeout;
  client.total_timeout = std::chrono::milliseconds(0);
  client.max_answer_bytes = static_cast<std::size_t>(options.max_bytes);
  client.user_agent = kUserAgent;
  client.max_redirects = kMaxRedirects;
  client.tunnel_plain_http = true;
  // A proxy the client does not support is left unset here; it does not make the download fail.
  if (options.proxy && http::proxy_supported(*options.proxy)) client.proxy = options.proxy;
  return client;
}

// Receives the answer into `part`; throws when it is not complete.
void receive(const std::string& url, const std::filesystem::path& part, const std::string& name,
             const DownloadOptions& options) {
  // Lives only within this function, so the file is closed again, on failure too, before
  // download_file flushes, renames or removes it.
  PartWriter writer(part, name);
  http::ClientRequest request;
  request.url = url;
  try {
    http::fetch_to_sink(request, download_options(options), writer);
  } catch (const DownloadError&) {
    // The writer's own errors already name the file; wrapping them below would put "download of
    // ... failed" in the message twice.
    throw;
  } catch (const std::exception& e) {
    throw DownloadError(fmt::format("download of {} failed: {}", name, e.what()));
  }
  writer.finish();
  logger()->info("[ASR] 下载完成 {}（{:.1f} MB）", name, megabytes(writer.received()));
}

}  // namespace

void download_file(const std::string& url, const std::filesystem::path& target,
                   const DownloadOptions& options) {
  const std::string name = platform::path_to_utf8(target.filename());
  remove_abandoned_part_files(target);
  const auto part = part_file_for(target);
  // Declared outside the try block, so the mark still stands while the handler removes the file.
  const files::TemporaryInUse in_use(part);
  try {
    logger()->info("[ASR] 开始下载 {}", name);
    receive(url, part, name, options);
    // Flushed before the rename, so that a crash soon after cannot leave the target's name on
    // contents that never reached the disk.
    platform::flush_to_disk(part);
    platform::replace_file(part, target);
  } catch (...) {
    std::error_code ignored;
    // The error code overload does not throw for a file system error, so the rethrow below still
    // carries the original failure.
    std::filesystem::remove(part, ignored);
    throw;
  }
}

}  // namespace ostrelo::asr
