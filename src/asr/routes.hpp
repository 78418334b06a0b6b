// The endpoints GET "/api/v1/asr/status", POST "/api/v1/asr/model" and
// POST "/api/v1/asr/transcribe".
#pragma once

#include "asr/asr_manager.hpp"
#include "http/router.hpp"

namespace ostrelo::asr {

// `manager` must outlive the router.
void register_routes(http::Router& router, ASRManager& manager);

}  // namespace ostrelo::asr
