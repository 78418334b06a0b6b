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

// Memory that parses may take, shared by several at once: each asks for more as its
// value grows.
class MemoryBudget {
 public:
  enum class Grant {
    granted,
    busy,       // not now: other work holds the rest
    too_large,  // never: more than the whole budget
  };
  virtual ~MemoryBudget() = default;
  // Takes `bytes` more. Called from the thread that parses.
  virtual Grant take(std::size_t bytes) = 0;
};

struct Limits {
  // Containers inside one another, the outermost counting as 1.
  std::size_t max_depth = 64;
  // Members of one object. A list is not bounded here (a cue list may be long); the
  // size of the text bounds it.
  std::size_t max_members = 1000;
  // When set, the memory that the value takes as it is built (its lists, objects,
  // strings and the allocator's overhead, and the room that lists and objects keep as
  // they grow) is taken from here as it grows, ahead in steps of about 1 MiB, and kept.
  // The count is an upper bound of what the value holds at any moment of the parse.
  MemoryBudget* memory = nullptr;
  // The first step asks for this much when it is more: what the value is expected to
  // take, so that a parse which cannot have it now is refused before it has built much,
  // rather than holding part of the budget while others do the same. When it is more
  // than the whole budget, the parse goes on in ordinary steps.
  std::size_t memory_expected = 0;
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

// The memory budget would not give what the value takes.
class MemoryRefused : public std::runtime_error {
 public:
  explicit MemoryRefused(MemoryBudget::Grant grant);
  // Whether the value takes more than the whole budget, so that it never fits.
  bool too_large() const { return too_large_; }

 private:
  bool too_large_;
};

// Takes `bytes` from the budget for something other than a parse (a text, a copy), or
// throws MemoryRefused.
void take_memory(MemoryBudget& budget, std::size_t bytes);

// Parses the whole text (white space around the value allowed). Duplicate member
// names keep the first position and the last value. Throws ParseError, and
// MemoryRefused when a budget is given and refuses.
Json parse(std::string_view text, const Limits& limits = {});

}  // namespace ostrelo::json_parse
