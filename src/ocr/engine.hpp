// The OCR engine as the endpoint sees it, and the decoder of frame grabs. Both are
// implemented over OpenCV in the module ostrelo_ocr (ocr/opencv/), which the service loads
// at the first OCR request; nothing here depends on OpenCV.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/json.hpp"

namespace ostrelo::ocr {

// A decoded frame grab: 3 channels of 8 bits in blue, green, red order.
class Image {
 public:
  virtual ~Image() = default;
  virtual int rows() const = 0;
  virtual int cols() const = 0;
};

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

// What the OpenCV module provides.
class Backend {
 public:
  virtual ~Backend() = default;
  // The image encoded in `bytes` as OpenCV's imdecode(IMREAD_COLOR) gives it; nullptr
  // when that gives no image. Throws what OpenCV raises.
  virtual std::unique_ptr<Image> decode(std::string_view bytes) const = 0;
  // A PP-OCR engine over the models in `model_dir`. Throws std::runtime_error with a clear
  // text when a model file is missing or damaged.
  virtual std::unique_ptr<Engine> create_engine(const std::filesystem::path& model_dir) const = 0;
};

// The module's one exported function, returning its process-wide backend.
inline constexpr const char* kBackendEntryName = "ostrelo_ocr_backend";
using BackendEntry = const Backend* (*)();

}  // namespace ostrelo::ocr
