// The output of an installation step as progress lines: bytes as they arrive, split at
// LF, CR and CR LF (a progress meter that redraws its line with CR gives one line per
// redraw), decoded as UTF-8 (a byte that does not decode becomes U+FFFD), trailing
// white space removed, empty lines dropped, and each line cut to a sane length.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ostrelo::engines {

// Longest progress line taken from a step's output, in code points.
inline constexpr std::size_t kMaxOutputLineCodePoints = 1000;

class OutputLines {
 public:
  explicit OutputLines(std::function<void(const std::string&)> on_line);

  // Takes the next bytes of the output and passes on every line they complete.
  void feed(std::string_view bytes);
  // Passes on the last line when the output ended without a line break.
  void finish();

 private:
  void end_line();

  std::function<void(const std::string&)> on_line_;
  std::string pending_;  // the raw bytes of the unfinished line, bounded
};

}  // namespace ostrelo::engines
