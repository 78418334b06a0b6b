// Whole numbers read from the configuration.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/config.hpp"

namespace ostrelo {

// The whole number stored under `key` when it lies from `least` to `most`; an absent key,
// a value of another type and one out of range give `fallback`.
std::int64_t whole_number_setting(const Config& config, std::string_view key, std::int64_t fallback,
                                  std::int64_t least, std::int64_t most);

}  // namespace ostrelo
