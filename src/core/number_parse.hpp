// Numbers read from text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrelo {

// A decimal or exponent number ("0.9", "+1", "-2.5e-3", also "inf" and "nan"), the whole
// text and nothing else; nothing for any other text.
std::optional<double> parse_double(std::string_view text);

// A whole number in decimal ("42", "+7", "-3") that fits 64 bits, the whole text and
// nothing else; nothing for any other text.
std::optional<std::int64_t> parse_int(std::string_view text);

}  // namespace ostrelo
