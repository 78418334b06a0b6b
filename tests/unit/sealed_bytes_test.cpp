/*
 * Checks SealedBytes, which keeps bytes in memory or, on Linux and from kFileFromBytes upwards, in
 * a file that can be sent to a socket. The tests cover the choice between the two, the cap on live
 * files and sending through a socket pair. files_alive() counts beyond a single object, so the
 * tests that check for leftovers compare it with its value before they began, not with zero.
 */
#include "platform/sealed_bytes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ostrelo::platform {
namespace {

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // 253 does not divide a power of two, so neighbouring blocks of, say, 4096 bytes differ and a
  // piece put at the wrong offset shows up.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 253);
  return bytes;
}

class SealedBytesSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SealedBytesSizes, HoldTheirBytesAndUseAMemoryFileOnlyFromTheThreshold) {
  const std::size_t alive_before = SealedBytes::files_alive();
  const std::string bytes = patterned(GetParam());
  {
    // The inner block ends the object's life before files_alive() is read again.
    const auto sealed = SealedBytes::from(bytes);
    EXPECT_TRUE(sealed->view() == bytes);
    EXPECT_EQ(sealed->size(), bytes.size());
#if defined(__linux__)
    EXPECT_EQ(sealed->sendable_from_file(), bytes.size() >= SealedBytes::kFileFromBytes);
#else
    EXPECT_FALSE(sealed->sendable_from_file());
#endif
  }
  EXPECT_EQ(SealedBytes::files_alive(), alive_before);
}

INSTANTIATE_TEST_SUITE_P(Table, SealedBytesSizes,
                         ::testing::Values(0, 1, SealedBytes::kFileFromBytes - 1,
                                           SealedBytes::kFileFromBytes, 3 << 20));

TEST(SealedBytes, BeyondTheFileCapBytesAreHeldInMemoryAndStayRight) {
  const std::size_t alive_before = SealedBytes::files_alive();
  const std::string bytes = patterned(SealedBytes::kFileFromBytes);
  std::vector<std::shared_ptr<const SealedBytes>> held;
  // Two more than the cap, so at least the last one has to live in memory, and it must hold the
  // same bytes as the others.
  for (std::size_t i = 0; i < SealedBytes::kMostFiles + 2; ++i) held.push_back(SealedBytes::from(bytes));
  EXPECT_LE(SealedBytes::files_alive(), SealedBytes::kMostFiles);
  EXPECT_FALSE(held.back()->sendable_from_file());
  for (const auto& sealed : held) EXPECT_TRUE(sealed->view() == bytes);
  held.clear();
  EXPECT_EQ(SealedBytes::files_alive(), alive_before);
  // Room again once the others are gone.
#if defined(__linux__)
  EXPECT_TRUE(SealedBytes::from(bytes)->sendable_from_file());
#endif
}

#if defined(__linux__)
// Reads what is waiting on a non-blocking socket.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(SealedBytes, SendsFromAnyOffsetUntilTheSocketIsFullThenWouldBlock) {
  const std::string bytes = patterned(8 << 20);  // more than a socket pair buffers
  const auto sealed = SealedBytes::from(bytes);
  ASSERT_TRUE(sealed->sendable_from_file());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Both ends need this: the sender so that a full socket is reported instead of waited on, the
  // receiver so that drain() returns once nothing is left.
  for (int fd : pair) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string received;
  std::size_t offset = 1000;  // a part already sent another way
  bool blocked = false;
  while (offset < bytes.size()) {
    std::error_code error;
    const std::size_t sent = sealed->send_to(pair[0], offset, error);
    // A full socket takes nothing and leaves offset alone; emptying the other end makes room, and
    // the same offset is tried again.
    if (error) {
      ASSERT_EQ(error, std::errc::operation_would_block) << error.message();
      EXPECT_EQ(sent, 0u);
      blocked = true;
      received += drain(pair[1]);
      continue;
    }
    offset += sent;
  }
  received += drain(pair[1]);
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_TRUE(blocked);
  // 8388608 bytes less the 1000 skipped leaves 8387608. Comparing the content as well catches
  // repeats and gaps that happen to keep the length right.
  EXPECT_EQ(received.size(), bytes.size() - 1000);
  EXPECT_TRUE(received == bytes.substr(1000));
}

TEST(SealedBytes, ASocketThatFailsIsReportedNotTakenForAFullOne) {
  const auto sealed = SealedBytes::from(patterned(SealedBytes::kFileFromBytes));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  std::error_code error;
  // The peer has gone: a broken pipe, without the signal that would end the process.
  EXPECT_EQ(sealed->send_to(pair[0], 0, error), 0u);
  EXPECT_TRUE(error);
  // Taken for a full socket, this error would make a loop like the one above retry without end.
  EXPECT_NE(error, std::errc::operation_would_block);
  ::close(pair[0]);
}
#endif

}  // namespace
}  // namespace ostrelo::platform
