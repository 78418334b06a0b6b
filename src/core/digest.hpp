// Message digests of byte strings (OpenSSL underneath).
#pragma once

#include <string>
#include <string_view>

namespace ostrelo::digest {

// The 32 bytes of the SHA-256 digest.
std::string sha256(std::string_view data);

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The MD5 digest as 32 lower-case hexadecimal digits (for signing schemes of outside
// services that ask for it; never for integrity).
std::string md5_hex(std::string_view data);

// Bytes written as two lower-case hexadecimal digits each.
std::string to_hex(std::string_view bytes);

}  // namespace ostrelo::digest
