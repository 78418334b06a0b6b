// A blocking download of one large file (a speech model) over HTTP or HTTPS, streamed
// to disk through the service's outgoing HTTP client (http/client.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/proxy.hpp"

namespace ostrelo::asr {

class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DownloadOptions {
  // Connections go through this proxy, when the HTTP client can use it; addresses of this
  // machine itself are always reached directly.
  std::optional<platform::ProxyAddress> proxy;
  // A larger answer is given up.
  std::uint64_t max_bytes = 0;
};

// Fetches `url` into `target`, following up to 10 redirects. The bytes go to a temporary file
// beside the target that is renamed over it only once the whole answer has arrived, so
// a broken download never leaves a file under the target's name. Progress is logged as
// "[ASR] ..." lines every 10% and at the end. A connection that stalls for a minute is
// given up. Throws DownloadError.
void download_file(const std::string& url, const std::filesystem::path& target,
                   const DownloadOptions& options);

}  // namespace ostrelo::asr
