// Shared helpers of the test programs: a temporary data directory, the real server on
// an ephemeral port, a small blocking HTTP client and a reader of the service log.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/application.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "http/server.hpp"

namespace ostrelo::testing_support {

// Sets (or, given nothing, removes) a variable of this process's environment while the
// object lives; the processes started meanwhile inherit it.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh directory that stands for the user's data: XDG_DATA_HOME, XDG_CONFIG_HOME and
// HOME point into it while the object lives, and so does LOCALAPPDATA (in Wine's Z:
// form) when the process tests run the Windows build. The data directory itself is
// `data_dir()`.
class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "xdg" / "Ostrelo"; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  // Writes config.json into the data directory (creating it).
  void write_config(const Json& settings) const;

 private:
  std::filesystem::path root_;
  std::deque<ScopedEnvironmentVariable> variables_;
};

struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  Json json() const { return Json::parse(body); }
  std::string header(const std::string& lower_name) const;
};

// One request on a new connection to 127.0.0.1:port.
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = {},
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::chrono::seconds timeout = std::chrono::seconds(30));

// The application served by the real server on an ephemeral port, on a thread of its own.
class TestServer {
 public:
  // Without server options, the server is set up from the configuration, as the service's is.
  explicit TestServer(app::AppOptions options = {},
                      std::optional<http::ServerOptions> server_options = std::nullopt);
  ~TestServer();

  std::uint16_t port() const { return port_; }
  Config& config() { return *config_; }
  // The server itself, for what it counts (connections, pending body bytes).
  const http::Server& http_server() const { return *server_; }
  HttpAnswer request(const std::string& method, const std::string& target,
                     const std::string& body = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    return http_request(port_, method, target, body, headers);
  }

 private:
  std::unique_ptr<Config> config_;
  std::unique_ptr<app::Application> application_;
  // Kept until the process ends (see the destructor).
  std::unique_ptr<boost::asio::io_context> loop_ = std::make_unique<boost::asio::io_context>();
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Collects the lines logged while it lives ("LEVEL|module|message").
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<std::string> lines() const;
  // Messages of the given level name ("INFO", "WARNING", ...), in order.
  std::vector<std::string> messages(const std::string& level) const;
  bool contains(const std::string& level, const std::string& message) const;
  // Messages of the given level that begin with `prefix`, in order.
  std::vector<std::string> messages_starting(const std::string& level, std::string_view prefix) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// How long a test waits for a process of the service to start, answer or end: ample for
// a loaded machine under the sanitizers, and short enough that a fault fails its own
// test with a message instead of running the shard into its time-out.
inline constexpr std::chrono::seconds kProcessDeadline{20};

// Waits until pred() holds or the time runs out; returns pred().
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Percent-encodes everything but the unreserved characters of a URL.
std::string url_encode(std::string_view text);

// A TCP port that was free a moment ago.
std::uint16_t free_port();

std::string read_text(const std::filesystem::path& path);

// The names of the entries of a folder, sorted.
std::vector<std::string> file_names(const std::filesystem::path& folder);

// Runs one coroutine on a loop of its own until it is done; its failure is rethrown. One
// that is not done within the limit fails with std::runtime_error.
template <typename T>
T run_to_completion(boost::asio::awaitable<T> operation,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(loop, std::move(operation), boost::asio::use_future);
  loop.run_for(limit);
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("the operation did not finish within the test's limit");
  }
  return result.get();
}

}  // namespace ostrelo::testing_support
