/*
 * Turns the engine's loosely typed JSON into an OcrResponse in one pass over the detections. For
 * each one the text is settled first, then the score, then the box, so a blank line is dropped
 * before its score is read and cannot throw because of it. An unreadable box costs a line only its
 * position, whereas a bad score on a line with text throws and abandons the whole answer.
 */
#include "ocr/detections.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json_text.hpp"
#include "core/number_parse.hpp"
#include "core/unicode.hpp"

namespace ostrelo::ocr {
namespace {

// Element 1 of a detection as text.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_number_float()) return json_text::number_text(value.get<double>());
  return json_text::dump_compact(value);
}

// Element 2 of a detection: 0.0 when absent or null.
double score_of(const Json& detection) {
  if (detection.size() < 3 || detection[2].is_null()) return 0.0;
  const Json& score = detection[2];
  std::optional<double> value;
  if (score.is_number()) {
    value = score.get<double>();
  } else if (score.is_string()) {
    value = parse_double(unicode::trim(score.get_ref<const std::string&>()));
  }
  // The value is still empty here for a boolean, a list or text that is no number. NaN and
  // infinity are refused too, so the comparison with kMinScore and the rounding work on finite
  // scores.
  if (!value || !std::isfinite(*value)) {
    throw std::invalid_argument("could not convert score to float: " +
                                json_text::dump_compact(score));
  }
  return *value;
}

struct Position {
  double cy = 0.0;
  double h = 0.0;
};

// The box's vertical centre and height relative to the image; nothing when it cannot be read.
std::optional<Position> position_of(const Json& box, double height) {
  if (!box.is_array() || box.empty()) return std::nullopt;
  double top = 0;
  double bottom = 0;
  bool first = true;
  for (const Json& point : box) {
    if (!point.is_array() || point.size() < 2 || !point[1].is_number()) return std::nullopt;
    const double y = point[1].get<double>();
    // The first point seeds both extremes; starting from 0 would pin the top to the image's edge.
    // With y values 20, 20, 60, 60 and height 200, both cy and h become 0.2.
    top = first ? y : std::min(top, y);
    bottom = first ? y : std::max(bottom, y);
    first = false;
  }
  const Position position{(top + bottom) / 2 / height, (bottom - top) / height};
  if (!std::isfinite(position.cy) || !std::isfinite(position.h)) return std::nullopt;
  return position;
}

}  // namespace

double round_to_places(double value, int places) {
  if (!std::isfinite(value)) return value;
  // Fixed notation with a precision writes the exact binary value correctly rounded, ties
  // to even.
  char text[400];
  // The largest double has 309 digits before the point, so with a sign and the 3 or 4 places used
  // here the text fits.
  const auto written = std::to_chars(std::begin(text), std::end(text), value,
                                     std::chars_format::fixed, places);
  double rounded = value;
  // For example, 0.0625 to 3 places is an exact tie, is written as 0.062 and read back as that.
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

OcrResponse response_from_detections(const Json& detections, int image_rows) {
  if (!detections.is_null() && !detections.is_array()) {
    throw std::invalid_argument("the OCR engine gave no list of detections");
  }
  // Without a usable row count the divisor is 1, which avoids dividing by zero and leaves
  // positions in pixels.
  const double height = image_rows > 0 ? static_cast<double>(image_rows) : 1.0;
  OcrResponse response;
  response.ok = true;
  if (detections.is_null()) return response;
  for (const Json& detection : detections) {
    if (!detection.is_array() || detection.size() < 2) continue;
    const std::string text(unicode::trim(text_of(detection[1])));
    if (text.empty()) continue;
    const double score = score_of(detection);
    // The unrounded score is compared: 0.5496 is dropped although it would be shown as 0.55.
    if (score != 0.0 && score < kMinScore) continue;
    const Position position = position_of(detection[0], height).value_or(Position{});

    if (!response.text.empty()) response.text += ' ';
    response.text += text;
    response.lines.push_back(text);
    Json item = Json::object();
    item["text"] = text;
    item["score"] = round_to_places(score, 3);
    item["cy"] = round_to_places(position.cy, 4);
    item["h"] = round_to_places(position.h, 4);
    response.items.push_back(std::move(item));
  }
  return response;
}

}  // namespace ostrelo::ocr
