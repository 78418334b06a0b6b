#include "core/number_parse.hpp"

#include <charconv>

namespace ostrelo {
namespace {

// The whole text as one number of type T; a leading "+" is allowed.
template <typename T>
std::optional<T> parse_whole(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  T value{};
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (begin == end || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_double(std::string_view text) { return parse_whole<double>(text); }

std::optional<std::int64_t> parse_int(std::string_view text) {
  return parse_whole<std::int64_t>(text);
}

}  // namespace ostrelo
