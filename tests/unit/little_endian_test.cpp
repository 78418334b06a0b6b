/*
 * Checks that u16_at and u32_at put the lowest byte first, at an odd offset too, and throw
 * std::out_of_range when the number would run past the end.
 */
#include "core/little_endian.hpp"

#include <gtest/gtest.h>

namespace ostrelo {
namespace {

const std::string_view kBytes("\x01\x02\xfe\xff\x80", 5);

TEST(LittleEndian, ReadsTheLeastSignificantByteFirst) {
  EXPECT_EQ(little_endian::u16_at(kBytes, 0), 0x0201u);
  EXPECT_EQ(little_endian::u16_at(kBytes, 2), 0xfffeu);
  EXPECT_EQ(little_endian::u32_at(kBytes, 0), 0xfffe0201u);
  EXPECT_EQ(little_endian::u32_at(kBytes, 1), 0x80fffe02u);
}

TEST(LittleEndian, RefusesBytesPastTheEnd) {
  EXPECT_THROW(little_endian::u16_at(kBytes, 4), std::out_of_range);
  EXPECT_THROW(little_endian::u32_at(kBytes, 2), std::out_of_range);
  // Adding the width to this offset would wrap round to a small number.
  EXPECT_THROW(little_endian::u32_at(kBytes, std::string_view::npos), std::out_of_range);
  EXPECT_THROW(little_endian::u16_at({}, 0), std::out_of_range);
}

}  // namespace
}  // namespace ostrelo
