/*
 * Turns one configuration value into a port in two steps: values that mean "not set" give the
 * fallback silently, and the rest are converted, with a logged warning and the fallback when that
 * fails.
 */
#include "core/port_setting.hpp"

#include <charconv>
#include <optional>

#include "core/json_text.hpp"
#include "core/log.hpp"

namespace ostrelo {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("config");
  return instance;
}

// A number is compared as a double, so 0.0 is unset like 0. The text "0" is not: it fails the
// range check in as_port and is warned about.
bool means_unset(const Json& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_number() && value.get<double>() == 0);
}

std::optional<std::uint16_t> as_port(const Json& value) {
  long long number = 0;
  if (value.is_number_integer()) {
    number = value.get<long long>();
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Checked before the cast, which would turn 65536 into 0.
  if (number < 1 || number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

}  // namespace

std::uint16_t port_setting(const Config& config, std::string_view key, std::uint16_t fallback) {
  const Json value = config.get(key);
  if (means_unset(value)) return fallback;
  if (auto port = as_port(value)) return *port;
  logger()->warn("配置项 {} 不是 1 到 65535 的端口号，使用 {}: {}", key, fallback,
                 json_text::dump_compact(value));
  return fallback;
}

}  // namespace ostrelo
