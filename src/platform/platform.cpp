/*
 * Fixes the operating system at compile time, answers questions about any given Os value, and
 * converts paths to and from UTF-8.
 */
#include "platform/platform.hpp"

namespace ostrelo::platform {

Os current_os() {
#if defined(_WIN32)
  return Os::windows;
#elif defined(__APPLE__)
  return Os::macos;
#else
  return Os::other;
#endif
}

std::string_view line_break(Os os) { return os == Os::windows ? "\r\n" : "\n"; }

bool listener_reuses_address(Os os) { return os != Os::windows; }

// Plain char text would be read in the code page on Windows; char8_t marks it as UTF-8.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace ostrelo::platform
