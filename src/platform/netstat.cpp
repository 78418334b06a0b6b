#include "platform/netstat.hpp"

#include <algorithm>

namespace ostrelo::platform {
namespace {

// Stands for a double-byte character: not white space, not part of any ASCII word.
constexpr char kWideCharacter = '\x7F';

bool is_gbk_lead(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }
bool is_gbk_trail(unsigned char byte) { return byte >= 0x40 && byte <= 0xFE && byte != 0x7F; }

// The text with each GBK double-byte character replaced by one marker (the ideographic
// space A1 A1 by a space) and every byte that does not decode dropped. A trail byte of
// a double-byte character can look like an ASCII letter, so it must never be read as one.
std::string ascii_view_of_gbk(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      text += static_cast<char>(byte);
    } else if (is_gbk_lead(byte) && i + 1 < bytes.size() && is_gbk_trail(static_cast<unsigned char>(bytes[i + 1]))) {
      const bool ideographic_space = byte == 0xA1 && static_cast<unsigned char>(bytes[i + 1]) == 0xA1;
      text += ideographic_space ? ' ' : kWideCharacter;
      ++i;
    }
  }
  return text;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1C' && c <= '\x1F'); }

std::string_view last_field(std::string_view line) {
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  std::size_t start = line.size();
  while (start > 0 && !is_space(line[start - 1])) --start;
  return line.substr(start);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> netstat_listening_pids(std::string_view output, std::uint16_t port) {
  const std::string text = ascii_view_of_gbk(output);
  const std::string needle = ":" + std::to_string(port) + " ";
  std::vector<std::string> pids;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (line.find(needle) == std::string_view::npos || line.find("LISTENING") == std::string_view::npos) continue;
    const std::string_view pid = last_field(line);
    if (all_digits(pid) && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.emplace_back(pid);
  }
  return pids;
}

}  // namespace ostrelo::platform
