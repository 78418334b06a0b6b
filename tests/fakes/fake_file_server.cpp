/*
 * Answers each connection with the entry stored for its request target: a 404 when there is none,
 * a redirect when a location is set, otherwise the content, whole or cut short. Then the
 * connection is shut down. Tests change the entries and read the recorded targets under the same
 * mutex that serving takes, so both may happen while the server runs.
 */
#include "fake_file_server.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "loopback_server.hpp"

namespace ostrelo::testing_support {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Entry {
  std::string content;
  // Without a value the whole content is sent.
  std::optional<std::size_t> cut_after;
  std::string location;  // a redirect when not empty
};

// The length is passed apart from any body, which lets an answer announce more bytes than it
// sends.
std::string answer_head(unsigned status, const char* reason, std::size_t length,
                        const std::string& location) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!location.empty()) head += "Location: " + location + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  return head;
}

}  // namespace

struct FakeFileServer::State {
  mutable std::mutex mutex;
  std::map<std::string, Entry> entries;
  std::vector<std::string> requests;

  LoopbackServer server;  // last: its connections go before everything above

  // Records the target before the lookup, so requests that end in 404 are listed too. The entry is
  // returned as a copy, so a test may replace it while the answer is still being written.
  std::optional<Entry> entry_for(const std::string& target) {
    std::lock_guard lock(mutex);
    requests.push_back(target);
    const auto found = entries.find(target);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::streambuf buffer;
    auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", kTuple);
    // A connection that ends before its head is complete is neither recorded nor answered.
    if (ec) co_return;
    const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    const auto entry = entry_for(target);
    std::string answer;
    if (!entry) {
      answer = answer_head(404, "Not Found", 0, "");
    } else if (!entry->location.empty()) {
      answer = answer_head(302, "Found", 0, entry->location);
    } else {
      answer = answer_head(200, "OK", entry->content.size(), "");
      // With 10 bytes of content and a cut after 4, the head says 10 and 4 bytes follow before the
      // shutdown. A cut beyond the end sends everything, as substr stops there.
      answer += entry->content.substr(0, entry->cut_after.value_or(entry->content.size()));
    }
    co_await asio::async_write(socket, asio::buffer(answer), kTuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

FakeFileServer::FakeFileServer() : state_(std::make_shared<State>()) {
  // A plain pointer, since the state owns the server and a shared one could keep the state from
  // ever being destroyed.
  state_->server.start([state = state_.get()](tcp::socket socket) { return state->serve(std::move(socket)); });
}

FakeFileServer::~FakeFileServer() = default;

std::uint16_t FakeFileServer::port() const { return state_->server.port(); }

std::string FakeFileServer::url(const std::string& folder) const {
  return "http://127.0.0.1:" + std::to_string(port()) + folder;
}

void FakeFileServer::put(const std::string& path, std::string content) {
  std::lock_guard lock(state_->mutex);
  // Replaces the whole entry, so an earlier cut or redirect at the path is gone.
  state_->entries[path] = Entry{std::move(content), std::nullopt, ""};
}

void FakeFileServer::cut_short(const std::string& path, std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  // Call this after put, which would clear the cut again. For an unknown path the index operator
  // creates an empty entry, which then answers 200 with no content.
  state_->entries[path].cut_after = bytes;
}

void FakeFileServer::redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(state_->mutex);
  state_->entries[path] = Entry{"", std::nullopt, location};
}

std::vector<std::string> FakeFileServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace ostrelo::testing_support
