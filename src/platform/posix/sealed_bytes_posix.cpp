#include "platform/sealed_bytes.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>
#endif

namespace ostrelo::platform {
namespace {

std::atomic<std::size_t> files_alive_count{0};

#if defined(__linux__)
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A memory file holding the bytes, sealed against any change, and mapped for reading;
// false (and nothing left open) when one cannot be made.
bool make_memory_file(std::string_view bytes, int& file, void*& mapping) {
  // A peer that has gone must show as a failed send, not end the process, and sendfile()
  // cannot be told to leave SIGPIPE out as a send can. Started processes get the
  // default back (see spawn_support.hpp).
  static const bool broken_pipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)broken_pipe_ignored;
  const int fd = ::memfd_create("ostrelo-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  void* mapped = MAP_FAILED;
  if (write_all(fd, bytes) &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
    mapped = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
  }
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  file = fd;
  mapping = mapped;
  return true;
}

// Counts a memory file in, unless kMostFiles are alive already.
bool reserve_file() {
  std::size_t alive = files_alive_count.load();
  do {
    if (alive >= SealedBytes::kMostFiles) return false;
  } while (!files_alive_count.compare_exchange_weak(alive, alive + 1));
  return true;
}
#endif

}  // namespace

std::shared_ptr<const SealedBytes> SealedBytes::from(std::string bytes) {
  std::shared_ptr<SealedBytes> sealed(new SealedBytes());
#if defined(__linux__)
  if (bytes.size() >= kFileFromBytes && reserve_file()) {
    if (make_memory_file(bytes, sealed->file_, sealed->mapping_)) {
      sealed->view_ = std::string_view(static_cast<const char*>(sealed->mapping_), bytes.size());
      return sealed;
    }
    --files_alive_count;
  }
#endif
  sealed->memory_ = std::move(bytes);
  sealed->view_ = sealed->memory_;
  return sealed;
}

SealedBytes::~SealedBytes() {
#if defined(__linux__)
  if (file_ >= 0) {
    ::munmap(mapping_, view_.size());
    ::close(file_);
    --files_alive_count;
  }
#endif
}

std::size_t SealedBytes::send_to(SocketHandle socket, std::size_t offset, std::error_code& error) const {
  error.clear();
#if defined(__linux__)
  if (file_ >= 0 && offset < view_.size()) {
    for (;;) {
      off_t from = static_cast<off_t>(offset);
      const ssize_t sent = ::sendfile(socket, file_, &from, view_.size() - offset);
      if (sent > 0) return static_cast<std::size_t>(sent);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        error = std::make_error_code(std::errc::operation_would_block);
      } else {
        // No byte taken and no reason given: the file cannot be shorter, so the socket
        // is the fault.
        error = sent < 0 ? std::error_code(errno, std::generic_category())
                         : std::make_error_code(std::errc::io_error);
      }
      return 0;
    }
  }
#else
  (void)socket;
#endif
  error = std::make_error_code(offset >= view_.size() ? std::errc::invalid_argument
                                                      : std::errc::operation_not_supported);
  return 0;
}

std::size_t SealedBytes::files_alive() { return files_alive_count.load(); }

}  // namespace ostrelo::platform
