// Message digests of byte strings and random bytes, from the system's cryptography:
// OpenSSL outside Windows (digest_openssl.cpp), CNG on Windows (digest_cng.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrelo::digest {

// The 32 bytes of the SHA-256 digest.
std::string sha256(std::string_view data);

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The 16 bytes of the MD5 digest (for signing schemes of outside services that ask for
// it; never for integrity).
std::string md5(std::string_view data);

// The MD5 digest as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view data);

// Bytes written as two lower-case hexadecimal digits each.
std::string to_hex(std::string_view bytes);

// `count` bytes from the system's cryptographically secure random source. Throws
// std::runtime_error when it has none to give.
std::string random_bytes(std::size_t count);

}  // namespace ostrelo::digest
