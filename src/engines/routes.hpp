// The endpoints of the local engines: GET /engines/status, GET /engines/{engine_id}/progress,
// and POST /engines/{engine_id}/ setup, restart, stop and uninstall.
#pragma once

#include "engines/engine_manager.hpp"
#include "http/router.hpp"

namespace ostrelo::engines {

void register_routes(http::Router& router, EngineManager& manager);

}  // namespace ostrelo::engines
