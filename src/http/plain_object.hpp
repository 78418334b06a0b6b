// The usual request body read without building a tree: one JSON object whose members
// are strings, numbers, true, false or null. Such a body gives its members as views of
// the text; anything else (nested values, \u escapes, control characters, invalid
// UTF-8, more members than a request model declares, text that is not JSON) gives
// nothing, and the caller reads the body with the general reader, which accepts or
// refuses it exactly as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/container/static_vector.hpp>

#include "core/json.hpp"

namespace ostrelo::http {

struct PlainValue {
  enum class Kind { string, null, boolean, signed_integer, unsigned_integer, floating };

  Kind kind = Kind::null;
  std::string_view text;  // a string's contents between the quotes, escapes still in place
  bool escaped = false;   // the string holds escapes to undo
  bool truth = false;
  std::int64_t signed_value = 0;     // a number with a sign
  std::uint64_t unsigned_value = 0;  // a number without one
  double floating_value = 0;         // a number with a fraction or an exponent

  // The value as the general reader gives it.
  Json to_json() const;
  // A string's contents with its escapes undone.
  std::string string() const;
};

struct PlainMember {
  std::string_view name;
  PlainValue value;
};

struct PlainObject {
  static constexpr std::size_t kMaxMembers = 16;

  boost::container::static_vector<PlainMember, kMaxMembers> members;  // room without allocation

  // The last member of that name, as the general reader keeps the last value of a
  // name given twice; null when there is none.
  const PlainMember* find(std::string_view name) const;
};

// Fills `object` and says true for a plain object; false for any other text.
bool read_plain_object(std::string_view text, PlainObject& object);

}  // namespace ostrelo::http
