// The endpoints of the local engines: GET /engines/status and
// GET /engines/{engine_id}/progress.
#pragma once

#include "engines/engine_manager.hpp"
#include "http/router.hpp"

namespace ostrelo::engines {

void register_routes(http::Router& router, EngineManager& manager);

}  // namespace ostrelo::engines
