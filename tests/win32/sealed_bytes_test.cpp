#include "platform/sealed_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrelo::platform {
namespace {

// Windows keeps shared bytes in plain memory: whole, and never offered for sending from
// a file, whatever their size.
TEST(SealedBytes, AreHeldInMemoryAndSentFromThere) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, SealedBytes::kFileFromBytes * 2}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    const auto sealed = SealedBytes::from(bytes);
    EXPECT_TRUE(sealed->view() == bytes) << size;
    EXPECT_FALSE(sealed->sendable_from_file()) << size;
    std::error_code error;
    EXPECT_EQ(sealed->send_to(0, 0, error), 0u);
    EXPECT_TRUE(error);
  }
  EXPECT_EQ(SealedBytes::files_alive(), 0u);
}

}  // namespace
}  // namespace ostrelo::platform
