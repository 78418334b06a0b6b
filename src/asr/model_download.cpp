/*
 * Downloads one file with libcurl so that the target is only replaced once the new content is
 * complete. download_file receives into a part file beside the target, flushes it to disk and
 * moves it into place; a failure on the way removes the part file and is rethrown. Transfer
 * carries the state of one download through libcurl's C callback, where on_data sets flags that
 * failure_reason later turns into text. PartFiles holds a list shared by the downloads of this
 * process, which tells part files in use from leftovers.
 */
#include "asr/model_download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "asr/asr_log.hpp"
#include "platform/platform.hpp"

namespace ostrelo::asr {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;  // fewer than kStallBytesPerSecond for this long ends it
constexpr long kStallBytesPerSecond = 1;
constexpr long kMaxRedirects = 10;
constexpr const char* kUserAgent = "Ostrelo-Service";

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

void init_curl_once() {
  // A static local is initialised once even when threads race, and it keeps its result: after a
  // failure later calls throw as well.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) throw DownloadError("the HTTP library could not be set up");
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::string host_of(const std::string& url) {
  Url parsed(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    throw DownloadError("the download address is not a valid URL");
  }
  // Copied before the release, because libcurl allocated the text and it has to go back through
  // curl_free.
  std::string out = host;
  curl_free(host);
  return out;
}

// The temporary files of downloads that run in this process; any other temporary file of
// the same target was left by a download that ended with its process.
class PartFiles {
 public:
  // Builds names such as ".model.bin.1.part", where the counter keeps two downloads of one target
  // apart. The name is registered before the file exists, so a parallel remove_abandoned does not
  // take it for a leftover.
  static std::filesystem::path begin(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    const std::string name = platform::path_to_utf8(target.filename());
    auto part = target.parent_path() /
                platform::path_from_utf8(fmt::format(".{}.{}.part", name, ++counter));
    std::lock_guard lock(mutex());
    running().insert(part);
    return part;
  }

  // Also runs after a success, when the part file may already have been moved away; the ignored
  // error code allows for that. The name leaves the list last, once the file has been dealt with.
  static void end(const std::filesystem::path& part) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    std::lock_guard lock(mutex());
    running().erase(part);
  }

  static void remove_abandoned(const std::filesystem::path& target) {
    const std::string prefix = "." + platform::path_to_utf8(target.filename()) + ".";
    std::error_code ec;
    // A folder that cannot be opened gives an empty range, so nothing is removed and the download
    // goes on.
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
      const std::string name = platform::path_to_utf8(entry.path().filename());
      // For the target "model.bin", ".model.bin.3.part" matches unless it is in the running list;
      // "model.bin" itself lacks the leading dot.
      if (!name.starts_with(prefix) || !name.ends_with(".part") || is_running(entry.path())) {
        continue;
      }
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }

 private:
  static bool is_running(const std::filesystem::path& part) {
    std::lock_guard lock(mutex());
    return running().contains(part);
  }
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::set<std::filesystem::path>& running() {
    static std::set<std::filesystem::path> instance;
    return instance;
  }
};

// libcurl gets this object's address, so it has to stay in place until curl_easy_perform returns.
struct Transfer {
  CURL* curl = nullptr;
  std::string name;
  std::ofstream out;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  int logged_tenths = 0;
  bool too_large = false;
  bool write_failed = false;

  void log_progress() {
    // libcurl reports -1 for an unknown length; then no share can be worked out and no progress is
    // logged.
    curl_off_t total = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) != CURLE_OK ||
        total <= 0) {
      return;
    }
    const auto whole = static_cast<std::uint64_t>(total);
    // 35 of 100 bytes give 3, logged as 30%. The cap at 10 covers a body longer than the announced
    // length.
    const int tenths = static_cast<int>(std::min<std::uint64_t>(10, received * 10 / whole));
    // on_data calls this for each block; a line appears only when a new tenth is reached.
    if (tenths <= logged_tenths) return;
    logged_tenths = tenths;
    logger()->info("[ASR] 下载 {}: {}%（{:.1f}/{:.1f} MB）", name, tenths * 10, megabytes(received),
                   megabytes(whole));
  }
};

// Returning anything but the number of bytes offered makes libcurl end the transfer, so 0 means
// stop and the flag says why. An exception must not travel through the C library.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Tested before writing, so the part file does not grow past the limit even when the server
  // announces no length. Exactly max_bytes is still allowed.
  if (transfer.received + bytes > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;
  }
  transfer.out.write(data, static_cast<std::streamsize>(bytes));
  if (!transfer.out) {
    transfer.write_failed = true;
    return 0;
  }
  transfer.received += bytes;
  transfer.log_progress();
  return bytes;
}

void use_proxy(CURL* curl, const std::string& url, const std::optional<platform::ProxyAddress>& proxy) {
  if (!proxy || platform::is_loopback_host(host_of(url))) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct, whatever the environment says
    return;
  }
  // libcurl copies string options, so a temporary text is enough here.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy->display().c_str());
  // Asks the proxy for a CONNECT tunnel even for plain http addresses.
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (proxy->has_credentials()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
}

// Strings are copied by libcurl, but `transfer` and `error_text` are kept as pointers and have to
// outlive the transfer. error_text needs room for CURL_ERROR_SIZE characters.
void set_up(CURL* curl, const std::string& url, const DownloadOptions& options,
            Transfer& transfer, char* error_text) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Turns answers of 400 and above into errors; otherwise the server's error page would be saved
  // as the model.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next option this ends a stalled transfer. No total time limit is set, so a
  // slow download that keeps moving can finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Ends the transfer early when the announced length is already too large.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
#if defined(_WIN32)
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  use_proxy(curl, url, options.proxy);
}

// The flags come first because libcurl reports both cases only as a general write error. An empty
// result means success.
std::string failure_reason(CURLcode code, const Transfer& transfer, const char* error_text) {
  if (transfer.too_large) return fmt::format("the file is larger than {} bytes", transfer.max_bytes);
  if (transfer.write_failed) return "the file could not be written";
  if (code != CURLE_OK) return error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  // For libcurl an empty body is a success, but it is no usable model file.
  if (transfer.received == 0) return "the server sent an empty file";
  return {};
}

// Receives the answer into `part`; throws when it is not complete.
void receive(const std::string& url, const std::filesystem::path& part, const std::string& name,
             const DownloadOptions& options) {
  Easy curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw DownloadError("the HTTP library could not start a transfer");
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.name = name;
  transfer.max_bytes = options.max_bytes;
  transfer.out.open(part, std::ios::binary | std::ios::trunc);
  if (!transfer.out) throw DownloadError(fmt::format("cannot create {}", platform::path_to_utf8(part)));
  char error_text[CURL_ERROR_SIZE] = {};
  set_up(curl.get(), url, options, transfer, error_text);
  const CURLcode code = curl_easy_perform(curl.get());
  // Closing writes out the buffered rest, so a full disk may show only now; the stream is
  // therefore tested once more.
  transfer.out.close();
  if (!transfer.out) transfer.write_failed = true;
  if (const std::string reason = failure_reason(code, transfer, error_text); !reason.empty()) {
    throw DownloadError(fmt::format("download of {} failed: {}", name, reason));
  }
  logger()->info("[ASR] 下载完成 {}（{:.1f} MB）", name, megabytes(transfer.received));
}

}  // namespace

void download_file(const std::string& url, const std::filesystem::path& target,
                   const DownloadOptions& options) {
  init_curl_once();
  const std::string name = platform::path_to_utf8(target.filename());
  PartFiles::remove_abandoned(target);
  const auto part = PartFiles::begin(target);
  try {
    logger()->info("[ASR] 开始下载 {}", name);
    receive(url, part, name, options);
    // Flushed before the move, so that a power cut does not leave the target's name on incomplete
    // content.
    platform::flush_to_disk(part);
    platform::replace_file(part, target);
  } catch (...) {
    PartFiles::end(part);
    throw;
  }
  PartFiles::end(part);
}

}  // namespace ostrelo::asr
