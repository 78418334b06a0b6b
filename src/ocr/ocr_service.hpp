// Recognition of the text lines of a frame grab: Base64 decoding, the image size check,
// decoding and the engine on the worker pool, then the answer's lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/json_parse.hpp"
#include "ocr/engine.hpp"
#include "ocr/engine_pool.hpp"
#include "ocr/models.hpp"

namespace ostrelo::ocr {

// The answer's error while the memory of decoding is held by other requests.
inline constexpr const char* kBusyText = "Server busy, try again later";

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
  // that are no image, or whose decoding is not allowed (see decode_cost and decodable),
  // answer "invalid image data" without a log line; any other failure is logged as the
  // warning "OCR 失败: {e}" and answered with e. Before the image is decoded, the memory
  // that decoding it takes is taken from `memory` (when given) and held there until the
  // request is answered, so that frames decoded at once cannot take more than it holds:
  // when other requests hold too much of it the answer is kBusyText, and an image that
  // would take more than all of it is "invalid image data".
  asio::awaitable<OcrResponse> ocr_image(std::string image_base64, json_parse::MemoryBudget* memory = nullptr);

  // Engine instances created so far.
  std::size_t engines_created() const { return pool_.created(); }

  // Requests not yet decoding or recognising do not begin (see EnginePool::stop).
  void stop() { pool_.stop(); }

 private:
  EnginePool pool_;
};

}  // namespace ostrelo::ocr
