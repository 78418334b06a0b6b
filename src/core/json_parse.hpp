// The one reader of JSON text, bounded for outside input: request bodies and every file
// the service reads. Nesting deeper than a fixed depth and objects with more members
// than any request or file of the service needs are refused while parsing, so a value
// that is later copied or written out never recurses without bound, and parsing stays
// linear in the length of the text.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace ostrelo::json_parse {

struct Limits {
  // Containers inside one another, the outermost counting as 1.
  std::size_t max_depth = 64;
  // Members of one object. A list is not bounded here (a cue list may be long); the
  // size of the text bounds it.
  std::size_t max_members = 1000;
};

// Text that is not JSON, or JSON beyond the limits.
class ParseError : public std::runtime_error {
 public:
  ParseError(std::size_t position, const std::string& reason);
  // Byte offset (from 0) where the reader stopped.
  std::size_t position() const { return position_; }

 private:
  std::size_t position_;
};

// Parses the whole text (white space around the value allowed). Duplicate member
// names keep the first position and the last value. Throws ParseError.
Json parse(std::string_view text, const Limits& limits = {});

}  // namespace ostrelo::json_parse
