// A loopback stand-in of an HTTP proxy that opens CONNECT tunnels, for tests of
// clients that reach outside services through the user's proxy.
//
// Every tunnel leads to 127.0.0.1 at the requested port, whatever host was asked for,
// as if the proxy had resolved the name itself: a client that sends a made-up host name
// only reaches its fake service through the proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrelo::testing_support {

class FakeConnectProxy {
 public:
  FakeConnectProxy();
  ~FakeConnectProxy();

  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}".
  std::string address() const;

  // Answers every CONNECT with this status instead of opening the tunnel (0: open it).
  void refuse_with(unsigned status);
  // Answers a CONNECT without a Proxy-Authorization header with 407 and a Basic
  // challenge, as a proxy that wants credentials does, on a connection that stays open
  // for the next try.
  void challenge_without_credentials(bool challenge);

  // The authority ("host:port") of each CONNECT request, in order.
  std::vector<std::string> targets() const;
  // The Proxy-Authorization header of each CONNECT request ("" when absent).
  std::vector<std::string> authorizations() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrelo::testing_support
