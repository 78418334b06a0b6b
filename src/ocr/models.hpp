// The request model and the answer of the OCR endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "http/model.hpp"

namespace ostrelo::ocr {

// OcrRequest: "image_base64" (required string), the encoded image file.
std::shared_ptr<const http::Model> ocr_request_model();

// OcrResponse: all five members are always present.
struct OcrResponse {
  bool ok = false;
  std::string text;                   // the lines joined with single blanks
  Json lines = Json::array();         // texts of the kept lines
  Json items = Json::array();         // {"text", "score", "cy", "h"} per kept line
  std::optional<std::string> error;   // the reason when ok is false

  static OcrResponse failure(std::string reason);
  Json to_json() const;
};

// The reason given for bytes that decode to no image.
inline constexpr std::string_view kInvalidImage = "invalid image data";

}  // namespace ostrelo::ocr
