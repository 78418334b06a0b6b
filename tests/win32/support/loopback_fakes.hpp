// The loopback fakes that scripts/test-win32.sh runs on the Linux host for this program
// (tests/win32/host): their ports, read from the environment; trust in the certificates
// they show, added to the current user's Root store of the throw-away Wine prefix; and
// plain requests to their control paths, on a socket of their own, apart from the code
// under test.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

namespace ostrelo::win32_testing {

struct LoopbackFakes {
  std::uint16_t http = 0;                // plain HTTP
  std::uint16_t https = 0;               // HTTPS for "localhost", trusted
  std::uint16_t https_untrusted = 0;     // HTTPS for "localhost", by an authority nobody trusts
  std::uint16_t https_behind_proxy = 0;  // HTTPS for "translate.service.invalid", trusted
  std::uint16_t proxy = 0;               // CONNECT tunnels to 127.0.0.1
  std::uint16_t voice = 0;               // the voice service over wss:// for "localhost", trusted
  std::uint16_t voice_behind_proxy = 0;  // the same for "speech.service.invalid"
};

// The fakes, or nothing when the program runs without them (then the tests that need
// them skip). The first call trusts their certificates.
const LoopbackFakes* loopback_fakes();

#define OSTRELO_REQUIRE_FAKES(fakes)                                                     \
  const ::ostrelo::win32_testing::LoopbackFakes* fakes = ::ostrelo::win32_testing::loopback_fakes(); \
  if (fakes == nullptr) GTEST_SKIP() << "no loopback fakes: run scripts/test-win32.sh"

// One HTTP/1.1 request to 127.0.0.1:`port` on a connection of its own; the answer's body.
// Throws std::runtime_error.
std::string plain_request(std::uint16_t port, const std::string& method, const std::string& target);
nlohmann::json plain_json(std::uint16_t port, const std::string& method, const std::string& target);

// A port on 127.0.0.1 where nothing listens (just closed).
std::uint16_t free_port();

// Runs an awaitable to its end on a loop of the calling thread; its failure is rethrown.
template <typename T>
T run_on_loop(boost::asio::awaitable<T> awaitable) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(loop, std::move(awaitable), boost::asio::use_future);
  loop.run();
  return result.get();
}

}  // namespace ostrelo::win32_testing
