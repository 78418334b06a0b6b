// The endpoint POST "/api/v1/ocr".
#pragma once

#include "http/router.hpp"
#include "ocr/ocr_service.hpp"

namespace ostrelo::ocr {

// `service` must outlive the router.
void register_routes(http::Router& router, OcrService& service);

}  // namespace ostrelo::ocr
