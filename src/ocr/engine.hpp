// The OCR engine as the endpoint sees it: instances that find the text lines of a
// decoded image.
#pragma once

#include <functional>
#include <memory>

#include "core/json.hpp"
#include "ocr/image.hpp"

namespace ostrelo::ocr {

// One engine instance. An instance is not safe to use from two threads at once.
class Engine {
 public:
  virtual ~Engine() = default;
  // The text lines found in the image, JSON-shaped: a list of detections, each
  // [box, text, score] where box is a list of [x, y] points in pixels (y downward);
  // null or an empty list when there are none. Throws on failure.
  virtual Json recognise(const Image& image) = 0;
};

// Creates one engine instance; throws with a clear text when it cannot.
using EngineFactory = std::function<std::unique_ptr<Engine>()>;

}  // namespace ostrelo::ocr
