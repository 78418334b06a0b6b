/*
 * Registers the OCR endpoint, whose handler passes the posted base64 image to the service and
 * returns its response as JSON.
 */
#include "ocr/routes.hpp"

namespace ostrelo::ocr {
namespace {

// Always answers 200: failures are reported in the body.
asio::awaitable<http::Response> ocr_image(OcrService& service, http::Request& request) {
  // Moved out of the parsed body to spare a copy of a large string; the field must not be read
  // afterwards.
  std::string image = std::move(request.body_model.json().at("image_base64").get_ref<std::string&>());
  const OcrResponse response = co_await service.ocr_image(std::move(image), request.body_budget);
  co_return http::Response::json(response.to_json());
}

}  // namespace

void register_routes(http::Router& router, OcrService& service) {
  router.post(
      "/api/v1/ocr", [&service](http::Request& request) { return ocr_image(service, request); },
      {.body = ocr_request_model(), .query = nullptr});
}

}  // namespace ostrelo::ocr
