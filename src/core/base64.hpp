// Standard Base64 (RFC 4648 alphabet with "=" padding), decoded leniently as the
// extension's payloads need: characters outside the alphabet (line breaks, blanks) are
// skipped, while a last group that is not complete, its padding included, is a failure.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrelo::base64 {

class DecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The bytes in standard Base64 with padding.
std::string encode(std::string_view bytes);

// The decoded bytes. Decoding ends at the padding that completes a group; what follows
// it is not read. Throws DecodeError for an incomplete last group.
std::string decode(std::string_view text);

}  // namespace ostrelo::base64
