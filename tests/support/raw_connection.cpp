/*
 * Talks to a server on the loopback address through a bare blocking socket, so that tests decide
 * every byte sent. The constructor connects, send() writes, and read_to_close() collects until the
 * server closes or the deadline passes; closed_by_server() is the same read, judged by the timeout
 * flag it leaves.
 */
#include "raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

namespace ostrelo::testing_support {

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds read_deadline)
    : deadline_(read_deadline) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closed by hand on failure, since the destructor does not run for an object whose constructor
  // throws.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL turns a
    // write to a closed connection into an error; otherwise SIGPIPE could end the whole test
    // program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string RawConnection::read_to_close() {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + deadline_;
  char chunk[16 * 1024];
  for (;;) {
    // Recomputed from one fixed end time, so a server that trickles bytes cannot stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      ADD_FAILURE() << "the server kept the connection open past the test's deadline; received: "
                    << received.substr(0, 200);
      return received;
    }
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A timeout goes back to the check above, which reports it.
    if (polled <= 0) continue;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return received;  // closed (or reset) by the server
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

// A reset counts as closed. On a timeout the read has already recorded a test failure, so false
// never comes without one.
bool RawConnection::closed_by_server() {
  read_to_close();
  return !timed_out_;
}

}  // namespace ostrelo::testing_support
