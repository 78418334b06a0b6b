/*
 * Gives tests a throwaway data directory, a server on a thread of its own, a blocking HTTP client,
 * a log recorder and helpers for ports and files. Clean-up hangs on destructors: they put
 * environment variables back, remove the directory, detach the log sink and stop the server.
 * Environment variables belong to the whole process, so a TempDataDir has to exist before the code
 * that reads them runs.
 */
#include "test_support.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <spdlog/sinks/base_sink.h>

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "service_target.hpp"

namespace ostrelo::testing_support {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Returns a copy because a later `setenv` may invalidate the pointer. An unset variable gives
// nullopt, which stays distinct from an empty one.
std::optional<std::string> getenv_copy(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

std::string lower(std::string text) {
  // `std::tolower` is undefined for negative values, which a plain char above 127 can have; hence
  // the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

TempDataDir::TempDataDir() {
  std::random_device random;
  root_ = std::filesystem::temp_directory_path() /
          ("ostrelo-test-" + std::to_string(random()) + std::to_string(random()));
  // Only "home" is created here; `write_config` creates the data directory when a test needs one.
  std::filesystem::create_directories(root_ / "home");
  variables_.emplace_back("XDG_DATA_HOME", (root_ / "xdg").string());
  variables_.emplace_back("XDG_CONFIG_HOME", config_home().string());
  variables_.emplace_back("HOME", (root_ / "home").string());
  if (service_target().windows()) variables_.emplace_back("LOCALAPPDATA", service_path_text(root_ / "xdg"));
}

TempDataDir::~TempDataDir() {
  // The overload with an error code keeps the destructor from throwing; what cannot be removed
  // stays behind.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void TempDataDir::write_config(const Json& settings) const {
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "config.json", std::ios::binary) << json_text::dump_file(settings);
}

// The old value is saved before the body overwrites it. A nullopt `value` unsets the variable for
// the object's lifetime.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(getenv_copy(name_.c_str())) {
  restore_env(name_.c_str(), value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { restore_env(name_.c_str(), saved_); }

std::string url_encode(std::string_view text) {
  // Everything but letters, digits and "-._~" is escaped: "a b/c" becomes "a%20b%2Fc".
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string HttpAnswer::header(const std::string& lower_name) const {
  auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::chrono::seconds timeout) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(method), target, 11};
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // `set` replaces an earlier field, so a caller can override Host, and of two headers with the
  // same name the last is sent.
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!body.empty() && request.find(bhttp::field::content_type) == request.end()) {
    request.set(bhttp::field::content_type, "application/json");
  }
  request.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast limits response bodies to 8 MiB by default, and a larger answer would fail the read.
  parser.body_limit(256 * 1024 * 1024);
  // An answer to HEAD may announce a Content-Length without sending a body; unless told to skip
  // it, the parser would wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(stream, buffer, parser);
  auto response = parser.release();
  HttpAnswer answer;
  answer.status = response.result_int();
  for (const auto& field : response) {
    // Names are lowercased to suit the lookup in `HttpAnswer::header`. Of a repeated field, the
    // last value stays.
    answer.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  }
  answer.body = std::move(response.body());
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return answer;
}

TestServer::TestServer(app::AppOptions options, std::optional<http::ServerOptions> server_options)
    : config_(std::make_unique<Config>()),
      application_(std::make_unique<app::Application>(*config_, std::move(options))) {
  server_ = std::make_unique<http::Server>(*loop_, application_->router(),
                                           server_options.value_or(app::server_options(*config_)));
  // Port 0 lets the system choose a free port, so the real number can be read only after
  // listening.
  server_->listen("127.0.0.1", 0);
  port_ = server_->port();
  application_->start(loop_->get_executor());
  // Started last, so no handler runs on the loop thread while the constructor is still setting up.
  thread_ = std::thread([this] { loop_->run(); });
}

TestServer::~TestServer() {
  // The order matters: once the loop is stopped and its thread joined, no handler can run there
  // while the server is destroyed.
  loop_->stop();
  thread_.join();
  server_.reset();
  // A worker thread that handed a result back to the loop still holds the loop's executor
  // for a moment after the loop has run the rest of the request. The loop therefore stays
  // allocated, stopped, until the process ends.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<boost::asio::io_context>> stopped_loops;
  std::lock_guard lock(mutex);
  stopped_loops.push_back(std::move(loop_));
}

// Stores each message as "level|logger|payload". `read_mutex` guards `lines` because LogCapture
// reads them directly, without taking the mutex that `base_sink` holds during `sink_it_`.
struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  mutable std::mutex read_mutex;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(log::level_name(msg.level));
    line += "|";
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += "|";
    line.append(msg.payload.data(), msg.payload.size());
    std::lock_guard lock(read_mutex);
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }

LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  // Flushed before the lock is taken. The caller gets a copy, so it can go through the lines while
  // other threads keep logging.
  log::flush();
  std::lock_guard lock(sink_->read_mutex);
  return sink_->lines;
}

std::vector<std::string> LogCapture::messages(const std::string& level) const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    const auto first = line.find('|');
    // Only the first two bars separate fields, so a message may contain bars itself: "L|n|a|b"
    // gives "a|b".
    const auto second = line.find('|', first + 1);
    if (line.substr(0, first) == level) out.push_back(line.substr(second + 1));
  }
  return out;
}

std::vector<std::string> LogCapture::messages_starting(const std::string& level,
                                                      std::string_view prefix) const {
  std::vector<std::string> out = messages(level);
  std::erase_if(out, [prefix](const std::string& message) { return !message.starts_with(prefix); });
  return out;
}

bool LogCapture::contains(const std::string& level, const std::string& message) const {
  for (const auto& m : messages(level)) {
    if (m == message) return true;
  }
  return false;
}

// The port is drawn below the system's range of ephemeral ports (32768 and up on Linux,
// 49152 and up on Windows): a port that the system handed out for "any port" and took
// back can be handed out again at once, as the local end of a connection made meanwhile
// or to a fake that asks for any port, before the service that was told it binds it.
std::uint16_t free_port() {
  // One generator for each thread needs no lock, and the random seed lets test programs running
  // side by side draw different ports.
  thread_local std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> ports(20000, 32767);
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(draw));
    boost::system::error_code error;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4(), error);
    // Binding is the whole test of a port. The acceptor closes when it goes out of scope, which
    // leaves the port for the caller to bind.
    if (!error) acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
    if (!error) return port;
  }
  throw std::runtime_error("no free port between 20000 and 32767");
}

// A file that cannot be opened gives an empty text rather than an error; `service_daemons` relies
// on this for processes that end during its scan.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // `directory_iterator` gives entries in no particular order; sorting lets tests compare against
  // a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ostrelo::testing_support
