// Windows holds the bytes in plain memory: answers send them from there.
#include "platform/sealed_bytes.hpp"

namespace ostrelo::platform {

std::shared_ptr<const SealedBytes> SealedBytes::from(std::string bytes) {
  std::shared_ptr<SealedBytes> sealed(new SealedBytes());
  sealed->memory_ = std::move(bytes);
  sealed->view_ = sealed->memory_;
  return sealed;
}

SealedBytes::~SealedBytes() = default;

std::size_t SealedBytes::send_to(SocketHandle, std::size_t, std::error_code& error) const {
  error = std::make_error_code(std::errc::operation_not_supported);
  return 0;
}

std::size_t SealedBytes::files_alive() { return 0; }

}  // namespace ostrelo::platform
