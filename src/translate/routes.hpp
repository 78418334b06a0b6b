// The translation endpoints: POST /api/v1/translate, and GET and POST
// /config/translation for the provider setting.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "http/router.hpp"
#include "translate/translation_engine.hpp"

namespace ostrelo::translate {

// Whether the local translation engine counts as running, asked without blocking the
// event loop (the engine manager's answer for "hy-mt").
using LocalEngineRunning = std::function<asio::awaitable<bool>()>;

// Default of translate_max_text_bytes: a subtitle line is a few hundred bytes at most.
inline constexpr std::size_t kDefaultMaxTextBytes = 64 * 1024;

// A "text" longer than `max_text_bytes` (UTF-8) is refused with 422 before any work.
void register_routes(http::Router& router, Config& config, TranslationEngine& engine,
                     LocalEngineRunning local_engine_running, std::size_t max_text_bytes = kDefaultMaxTextBytes);

// The provider payload: the stored setting, the provider it is expected to use, and
// what that depends on.
Json translation_config_payload(const Config& config, bool hy_mt_running);

}  // namespace ostrelo::translate
