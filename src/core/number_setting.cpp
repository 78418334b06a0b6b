/*
 * Reads an integer setting without clamping it: with limits 1 to 100, a stored 250 gives the
 * fallback, not 100.
 */
#include "core/number_setting.hpp"

namespace ostrelo {

std::int64_t whole_number_setting(const Config& config, std::string_view key, std::int64_t fallback,
                                  std::int64_t least, std::int64_t most) {
  const Json value = config.get(key);
  if (!value.is_number_integer()) return fallback;
  const auto number = value.get<std::int64_t>();
  return number >= least && number <= most ? number : fallback;
}

}  // namespace ostrelo
