#include "service/native_messaging.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/json_text.hpp"
#include "core/little_endian.hpp"
#include "platform/platform.hpp"

namespace ostrelo::service {
namespace {

// Reads until the buffer is full or the input ends; returns how many bytes came.
std::size_t read_fully(const ByteReader& read, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t count = read(buffer.subspan(filled));
    if (count == 0) break;
    filled += count;
  }
  return filled;
}

// Reads and drops `count` bytes in pieces, so that a large message costs no memory.
void skip_bytes(const ByteReader& read, std::uint32_t count) {
  std::vector<char> chunk(std::min<std::uint32_t>(count, 64 * 1024));
  while (count > 0) {
    const std::size_t wanted = std::min<std::size_t>(count, chunk.size());
    const std::size_t got = read_fully(read, std::span<char>(chunk.data(), wanted));
    if (got < wanted) return;
    count -= static_cast<std::uint32_t>(got);
  }
}

}  // namespace

void consume_native_message(const ByteReader& read) {
  try {
    std::array<char, 4> header{};
    if (read_fully(read, header) < header.size()) return;
    skip_bytes(read, little_endian::u32_at(std::string_view(header.data(), header.size()), 0));
  } catch (const std::exception&) {
    // The message is never interpreted: a failed read only ends it early.
  }
}

std::string native_frame(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((length >> (8 * i)) & 0xFF);
  frame += payload;
  return frame;
}

void send_native_response(const Json& message) {
  platform::write_stdout(native_frame(json_text::dump_spaced(message)));
}

}  // namespace ostrelo::service
