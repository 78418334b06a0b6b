/*
 * Accepts CONNECT requests on a loopback server, logs what was asked and joins the client to a
 * port on 127.0.0.1. State::serve handles an accepted socket: it may answer 407 and read again,
 * refuse with a status, or connect upstream and start two relay coroutines, one per direction. The
 * setters and getters share State with those coroutines, so its settings and logs are reached
 * under one mutex.
 */
#include "fake_connect_proxy.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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

// Copies bytes from one socket to the other until either side ends, then ends both.
asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> data(16 * 1024);
  while (true) {
    auto [read_ec, n] = co_await from->async_read_some(asio::buffer(data), kTuple);
    if (read_ec) break;
    auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(data.data(), n), kTuple);
    if (write_ec) break;
  }
  boost::system::error_code ignored;
  // The receiver sees an end of stream, and closing the source makes the opposite relay fail on
  // its next write to that socket, so both coroutines come to an end.
  to->shutdown(tcp::socket::shutdown_send, ignored);
  from->close(ignored);
}

std::string header_value(const std::string& head, const std::string& lower_name) {
  // Starting at the first line break skips the request line. The head ends in an empty line, and
  // the loop stops at the last break because pos + 2 then equals the size.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const auto end = head.find("\r\n", pos + 2);
    const auto line = head.substr(pos + 2, end - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == lower_name) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
    }
    pos = end;
  }
  return {};
}

// "CONNECT host:port HTTP/1.1": the method and the target.
std::pair<std::string, std::string> request_line(const std::string& head) {
  // For "CONNECT a.test:443 HTTP/1.1" the spaces are at 7 and 18, so the target is the 10
  // characters from 8.
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  return {head.substr(0, first_space), head.substr(first_space + 1, second_space - first_space - 1)};
}

}  // namespace

struct FakeConnectProxy::State {
  mutable std::mutex mutex;
  unsigned refusal = 0;
  bool challenge = false;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;

  LoopbackServer server;  // last: its connections go before everything above

  asio::awaitable<void> serve(tcp::socket accepted) {
    auto client = std::make_shared<tcp::socket>(std::move(accepted));
    asio::streambuf buffer;
    std::string head;
    while (true) {
      auto [ec, n] = co_await asio::async_read_until(*client, buffer, "\r\n\r\n", kTuple);
      if (ec) co_return;
      head.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      // n counts through the blank line, while the buffer may already hold more; consuming just n
      // keeps the rest for the next round.
      buffer.consume(n);
      bool challenge_now = false;
      {
        // The lock ends with this block, before the co_await below: a suspended coroutine must not
        // keep the mutex from the test's calls.
        std::lock_guard lock(mutex);
        challenge_now = challenge && header_value(head, "proxy-authorization").empty();
        if (challenge_now) {
          // A challenged try is logged too, with an empty authorization, so both lists stay
          // equally long and one index means one request.
          targets.push_back(request_line(head).second);
          authorizations.emplace_back();
        }
      }
      if (!challenge_now) break;
      const std::string answer =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"fake\"\r\n"
          "Content-Length: 0\r\n\r\n";
      auto [write_ec, written] = co_await asio::async_write(*client, asio::buffer(answer), kTuple);
      if (write_ec) co_return;
    }
    const auto [method, target] = request_line(head);
    unsigned refusal_now = 0;
    {
      std::lock_guard lock(mutex);
      targets.push_back(target);
      authorizations.push_back(header_value(head, "proxy-authorization"));
      refusal_now = refusal;
    }
    const auto colon = target.rfind(':');
    // The last colon splits off the port. A method other than CONNECT or a target without a colon
    // gets 400, even over a status set by the test.
    if (method != "CONNECT" || colon == std::string::npos) refusal_now = 400;
    auto upstream = std::make_shared<tcp::socket>(server.io());
    if (refusal_now == 0) {
      const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
      auto [connect_ec] = co_await upstream->async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
      if (connect_ec) refusal_now = 502;
    }
    if (refusal_now != 0) {
      const std::string answer = "HTTP/1.1 " + std::to_string(refusal_now) + " Refused\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(answer), kTuple);
      co_return;
    }
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [write_ec, written] = co_await asio::async_write(*client, asio::buffer(answer), kTuple);
    if (write_ec) co_return;
    // serve ends after this, but the shared pointers keep both sockets alive until the second
    // relay is done.
    asio::co_spawn(server.io(), relay(client, upstream), asio::detached);
    asio::co_spawn(server.io(), relay(upstream, client), asio::detached);
  }
};

FakeConnectProxy::FakeConnectProxy() : state_(std::make_shared<State>()) {
  // The handler takes a raw pointer because the server is a member of State: an owning copy held
  // there would keep State alive for good.
  state_->server.start([state = state_.get()](tcp::socket socket) { return state->serve(std::move(socket)); });
}

FakeConnectProxy::~FakeConnectProxy() = default;

std::uint16_t FakeConnectProxy::port() const { return state_->server.port(); }

std::string FakeConnectProxy::address() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeConnectProxy::refuse_with(unsigned status) {
  std::lock_guard lock(state_->mutex);
  // serve copies the status once it has read a request, so a change reaches later requests and
  // leaves open tunnels alone.
  state_->refusal = status;
}

void FakeConnectProxy::challenge_without_credentials(bool challenge) {
  std::lock_guard lock(state_->mutex);
  state_->challenge = challenge;
}

std::vector<std::string> FakeConnectProxy::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

std::vector<std::string> FakeConnectProxy::authorizations() const {
  std::lock_guard lock(state_->mutex);
  return state_->authorizations;
}

}  // namespace ostrelo::testing_support
