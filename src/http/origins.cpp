#include "http/origins.hpp"

namespace ostrelo::http {

bool admits(Origins rule, std::optional<std::string_view> origin) {
  if (rule == Origins::any || !origin || origin->empty()) return true;
  if (origin->starts_with("chrome-extension://")) return true;
  return rule == Origins::extension && origin->starts_with("moz-extension://");
}

}  // namespace ostrelo::http
