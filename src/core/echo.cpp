#include "core/echo.hpp"

#include "core/unicode.hpp"

namespace ostrelo {

std::string echoed(std::string_view value) {
  const std::string_view kept = unicode::first_code_points(value, kEchoCodePoints);
  if (kept.size() == value.size()) return std::string(value);
  std::string cut;
  cut.reserve(kept.size() + 3);
  cut.append(kept).append("...");
  return cut;
}

}  // namespace ostrelo
