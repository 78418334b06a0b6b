// Recognition of the text lines of a frame grab: Base64 decoding, the image size check,
// decoding and the engine on the worker pool, then the answer's lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "ocr/engine.hpp"
#include "ocr/engine_pool.hpp"
#include "ocr/models.hpp"

namespace ostrelo::ocr {

// Default of the setting ocr_engines: engine instances that may run at once.
inline constexpr std::size_t kDefaultEngines = 2;
inline constexpr std::size_t kMostEngines = 16;
// Default of the setting ocr_threads: threads that one instance's model runs may use.
inline constexpr int kDefaultThreads = 1;
inline constexpr int kMostThreads = 16;

struct OcrSettings {
  // The ONNX Runtime library that runs the PP-OCR models, loaded at the first engine
  // creation.
  std::filesystem::path runtime;
  // The models of the PP-OCR engine.
  std::filesystem::path model_dir;
  std::size_t engines = kDefaultEngines;
  int threads = kDefaultThreads;
  // Creates an engine instance; empty: the PP-OCR engine over model_dir on the runtime.
  EngineFactory engine_factory;
};

// Settings from the configuration: ocr_model_dir (default: "ocr-models" beside the
// executable), ocr_engines (a whole number from 1 to kMostEngines, else the default),
// ocr_threads (1 to kMostThreads, else the default), and the runtime beside the
// executable.
OcrSettings ocr_settings(const Config& config);

class OcrService {
 public:
  explicit OcrService(OcrSettings settings);

  // The answer for one Base64 frame grab. Every failure is answered, never thrown: bytes
  // that are no image of at most kMaxImagePixels answer "invalid image data" without a log
  // line; any other failure is logged as the warning "OCR 失败: {e}" and answered with e.
  asio::awaitable<OcrResponse> ocr_image(std::string image_base64);

  // Engine instances created so far.
  std::size_t engines_created() const { return pool_.created(); }

 private:
  EnginePool pool_;
};

}  // namespace ostrelo::ocr
