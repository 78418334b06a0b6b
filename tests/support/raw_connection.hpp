// A plain TCP client for tests of the server's framing: bytes in, bytes out, and a
// deadline on every read so that a server that never answers fails the test at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelo::testing_support {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port,
                         std::chrono::milliseconds read_deadline = std::chrono::seconds(20));
  ~RawConnection();

  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends the bytes; a server that has closed the connection meanwhile is no failure.
  void send(std::string_view bytes);
  // Everything the server sends until it closes the connection. When the deadline passes
  // first, the test fails with a message and what arrived so far is returned.
  std::string read_to_close();
  // Whether the server closed the connection before the deadline (what it sent is dropped).
  bool closed_by_server();

 private:
  int fd_ = -1;
  std::chrono::milliseconds deadline_;
  bool timed_out_ = false;
};

}  // namespace ostrelo::testing_support
