/*
 * Builds the endpoint's request model once for all callers and turns successful and failed results
 * into the same JSON shape.
 */
#include "ocr/models.hpp"

namespace ostrelo::ocr {

std::shared_ptr<const http::Model> ocr_request_model() {
  static const auto model = std::make_shared<const http::Model>(
      http::Model{{http::field("image_base64", http::FieldType::string)}});
  return model;
}

OcrResponse OcrResponse::failure(std::string reason) {
  // The defaults supply the rest of a failure: ok is false, the text and both lists are empty.
  OcrResponse response;
  response.error = std::move(reason);
  return response;
}

Json OcrResponse::to_json() const {
  Json answer = Json::object();
  answer["ok"] = ok;
  answer["text"] = text;
  answer["lines"] = lines;
  answer["items"] = items;
  answer["error"] = error ? Json(*error) : Json(nullptr);
  return answer;
}

}  // namespace ostrelo::ocr
