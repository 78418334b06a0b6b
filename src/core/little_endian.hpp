// Unsigned integers stored least significant byte first, as the headers of PE and RIFF
// files and the length of a native message store them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace ostrelo::little_endian {

namespace detail {

inline std::uint32_t read(std::string_view bytes, std::size_t at, std::size_t width) {
  if (at > bytes.size() || width > bytes.size() - at) {
    throw std::out_of_range("a little-endian integer reaches past the end of its bytes");
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

}  // namespace detail

// The integer of the two bytes, or the four bytes, at `at` in `bytes`. Throws
// std::out_of_range when they reach past the end of `bytes`.
inline std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(detail::read(bytes, at, 2));
}
inline std::uint32_t u32_at(std::string_view bytes, std::size_t at) { return detail::read(bytes, at, 4); }

}  // namespace ostrelo::little_endian
