// Received values as the service repeats them in its answers and log lines: cut short,
// so that what a client sends never comes back, or lands in the log, at full length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrelo {

// The most code points of a received value that an answer or a log line repeats.
inline constexpr std::size_t kEchoCodePoints = 200;

// The value itself when it has at most kEchoCodePoints code points; otherwise its first
// kEchoCodePoints code points followed by "...".
std::string echoed(std::string_view value);

}  // namespace ostrelo
