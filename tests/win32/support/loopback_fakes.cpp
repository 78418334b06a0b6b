#include "loopback_fakes.hpp"

#include <cstdlib>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "root_store.hpp"

namespace ostrelo::win32_testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<std::uint16_t> port_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(value));
}

// The plain HTTP port decides whether there are fakes at all. Another port that is unset stays 0,
// which callers can test for.
std::optional<LoopbackFakes> read_fakes() {
  LoopbackFakes fakes;
  const auto http = port_from_environment("OSTRELO_FAKE_HTTP");
  if (!http) return std::nullopt;
  fakes.http = *http;
  fakes.https = port_from_environment("OSTRELO_FAKE_HTTPS").value_or(0);
  fakes.https_untrusted = port_from_environment("OSTRELO_FAKE_HTTPS_UNTRUSTED").value_or(0);
  fakes.https_behind_proxy = port_from_environment("OSTRELO_FAKE_HTTPS_BEHIND_PROXY").value_or(0);
  fakes.proxy = port_from_environment("OSTRELO_FAKE_PROXY").value_or(0);
  fakes.voice = port_from_environment("OSTRELO_FAKE_VOICE").value_or(0);
  fakes.voice_behind_proxy = port_from_environment("OSTRELO_FAKE_VOICE_BEHIND_PROXY").value_or(0);
  if (const char* pem = std::getenv("OSTRELO_FAKE_TRUSTED_PEM")) trust_certificates(pem);
  return fakes;
}

}  // namespace

// The pointer stays valid until the program ends; later changes to the environment are not seen.
const LoopbackFakes* loopback_fakes() {
  static const std::optional<LoopbackFakes> fakes = read_fakes();
  return fakes ? &*fakes : nullptr;
}

std::string plain_request(std::uint16_t port, const std::string& method, const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // Connection: close lets the read run until the server hangs up, so eof is the normal end here.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  if (ec && ec != asio::error::eof) throw std::runtime_error("control request failed: " + ec.message());
  const auto body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200") || body == std::string::npos) {
    throw std::runtime_error("control request " + target + " answered: " + answer.substr(0, answer.find("\r\n")));
  }
  // Skips the four bytes of the blank line: in "HTTP/1.1 200 OK\r\n\r\n{}" it is found at 15 and
  // the body starts at 19.
  return answer.substr(body + 4);
}

nlohmann::json plain_json(std::uint16_t port, const std::string& method, const std::string& target) {
  return nlohmann::json::parse(plain_request(port, method, target));
}

// Binding to port 0 makes the system pick a port. The acceptor closes on return, so the number is
// not reserved.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace ostrelo::win32_testing
