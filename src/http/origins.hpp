// Which callers a route answers, judged by the request's Origin field alone, before
// anything of the request is read or done. Browsers set that field themselves: the
// extension's background worker sends none, its pages send their extension origin, and
// every web page sends its own, which no page can change.
#pragma once

#include <optional>
#include <string_view>

namespace ostrelo::http {

enum class Origins {
  // Every origin: the reading routes and the data routes, which the extension calls
  // from any of its contexts.
  any,
  // No Origin (or an empty one), or the origin of an extension page
  // ("chrome-extension://..." or "moz-extension://..."): the routes that change what is
  // installed, registered or configured.
  extension,
  // No Origin (or an empty one), or "chrome-extension://...": the shutdown.
  chromium_extension,
};

// Whether a request with this Origin field (nothing when it has none) passes the rule.
bool admits(Origins rule, std::optional<std::string_view> origin);

// Whether every rule admits it, whatever the route (the extension's usual requests), so
// that its route need not be looked for.
inline bool admitted_everywhere(std::optional<std::string_view> origin) {
  return admits(Origins::chromium_extension, origin);
}

}  // namespace ostrelo::http
