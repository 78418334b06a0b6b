// Message digests as lower-case hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace ostrelo {

// The SHA-256 digest of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace ostrelo
