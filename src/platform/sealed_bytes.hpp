// Bytes that never change once made, held where the platform can send them to a socket
// without copying them through the process: on Linux a sealed memory file, sent with
// sendfile(); elsewhere (and when no memory file can be made) plain memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrelo::platform {

class SealedBytes {
 public:
  // A connected socket as the system names it.
#if defined(_WIN32)
  using SocketHandle = std::uintptr_t;
#else
  using SocketHandle = int;
#endif

  // Bytes from this size on go into a memory file: below it one copy costs less than the
  // second system call that sending from a file takes.
  static constexpr std::size_t kFileFromBytes = 16 * 1024;
  // At most this many memory files live at once, so that kept bytes never take the
  // descriptors that connections need; beyond it bytes are held in plain memory.
  static constexpr std::size_t kMostFiles = 256;

  // Takes the bytes over. Never fails for want of a memory file.
  static std::shared_ptr<const SealedBytes> from(std::string bytes);

  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;
  ~SealedBytes();

  std::string_view view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

  // Whether send_to() can send these bytes without a copy.
  bool sendable_from_file() const { return file_ >= 0; }
  // Sends bytes from `offset` on into a connected non-blocking socket, as many as it
  // takes now; returns how many. `error` is would_block when the socket takes none.
  // Only when sendable_from_file().
  std::size_t send_to(SocketHandle socket, std::size_t offset, std::error_code& error) const;

  // Memory files alive now (for tests).
  static std::size_t files_alive();

 private:
  SealedBytes() = default;

  std::string memory_;     // the bytes when no memory file holds them
  int file_ = -1;          // the memory file, or -1
  void* mapping_ = nullptr;  // the memory file mapped for reading
  std::string_view view_;
};

}  // namespace ostrelo::platform
