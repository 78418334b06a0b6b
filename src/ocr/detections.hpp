// From the engine's detections to the lines of the answer: texts trimmed, lines below the
// confidence floor dropped, boxes turned into vertical positions relative to the image.
#pragma once

#include "core/json.hpp"
#include "ocr/models.hpp"

namespace ostrelo::ocr {

// Lines whose score is not 0 and below this are dropped; 0 means the engine gave none.
inline constexpr double kMinScore = 0.55;

// The successful answer for the detections of an image `image_rows` pixels high (see
// Engine::recognise; null is no detection). Each detection is [box, text, score]:
//   - one that is not a list or has fewer than two elements is skipped;
//   - the text (a number or other value is written as text; null counts as blank) is
//     trimmed of white space, and a blank one is skipped;
//   - the score is element 2 as a number or a text holding one, 0.0 when absent or null;
//   - cy and h come from the y coordinates of the box's points, both 0 when the box cannot
//     be read (not a list of points, a point without a numeric second coordinate, no points).
// Throws std::invalid_argument for a score that is neither a finite number nor a text
// holding one, and for detections that are not a list.
OcrResponse response_from_detections(const Json& detections, int image_rows);

// `value` rounded to `places` decimals from its exact binary value, an exact tie going to
// the even digit; the nearest double to that decimal.
double round_to_places(double value, int places);

}  // namespace ostrelo::ocr
