/*
 * Checks the two client-side probes, one that fetches an HTTP status and one that only tests
 * whether a TCP port accepts connections, against the same table of peers. Each case names a peer,
 * which the fixture starts or looks up on demand, and the result expected from each probe. The
 * table thus shows where the two differ: a peer can accept the connection and still give no usable
 * status.
 */
#include "http/probe.hpp"

#include <gtest/gtest.h>

#include "foreign_listener.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using Behaviour = ForeignListener::Behaviour;

constexpr std::chrono::milliseconds kTimeout{1000};

enum class Peer { service, silent, closes_at_once, replies, nobody };

struct ProbeCase {
  const char* name;
  Peer peer;
  std::string target = "/health";
  std::string reply = {};
  // Empty means that the probe must report no status at all, be it through a timeout, a close or a
  // reply that is not HTTP.
  std::optional<unsigned> status = std::nullopt;
  bool connects = true;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probes : public testing::TestWithParam<ProbeCase> {
 protected:
  // The port of the peer the case asks for; the peer lives as long as the fixture.
  std::uint16_t peer_port() {
    switch (GetParam().peer) {
      case Peer::service: return server.port();
      case Peer::silent: return listen(Behaviour::silent);
      case Peer::closes_at_once: return listen(Behaviour::close_at_once);
      case Peer::replies: return listen(Behaviour::reply);
      case Peer::nobody: return free_port();
    }
    // Reached only if `peer` holds none of the listed values.
    return 0;
  }

  TempDataDir data;
  TestServer server;
  // Kept in the fixture so that the listener outlives `peer_port()`; as a local it would be gone
  // before the probe connects.
  std::unique_ptr<ForeignListener> foreign;

 private:
  std::uint16_t listen(Behaviour behaviour) {
    foreign = std::make_unique<ForeignListener>(behaviour, GetParam().reply);
    return foreign->port();
  }
};

TEST_P(Probes, HttpStatusOrNothing) {
  EXPECT_EQ(http::http_get_status("127.0.0.1", peer_port(), GetParam().target, kTimeout),
            GetParam().status);
}

TEST_P(Probes, TcpConnectionAcceptedOrNot) {
  EXPECT_EQ(http::tcp_port_accepts("127.0.0.1", peer_port(), kTimeout), GetParam().connects);
}

// A 404 or 503 is a result like any other, since the probe reports the status without judging it.
// The silent peer and the one that closes at once give no status but still count as accepting;
// only the port without a listener fails both probes.
INSTANTIATE_TEST_SUITE_P(
    Table, Probes,
    testing::Values(
        ProbeCase{"service_health", Peer::service, "/health", "", 200},
        ProbeCase{"service_unknown_path", Peer::service, "/nope", "", 404},
        ProbeCase{"foreign_error_status", Peer::replies, "/health",
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 503},
        ProbeCase{"foreign_not_http", Peer::replies, "/health", "hello there\r\n\r\n"},
        ProbeCase{"silent_listener_times_out", Peer::silent},
        ProbeCase{"closes_at_once", Peer::closes_at_once},
        ProbeCase{"nobody_listens", Peer::nobody, "/health", "", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
