// TCP port numbers read from the configuration.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/config.hpp"

namespace ostrelo {

// The port stored under `key`: a whole number (or a text of one) from 1 to 65535. An
// absent key and the values 0, "", null and false mean "not set" and give `fallback`;
// any other value gives `fallback` too, with a warning in the log.
std::uint16_t port_setting(const Config& config, std::string_view key, std::uint16_t fallback);

}  // namespace ostrelo
