// The PP-OCRv4 engine on ONNX Runtime: text detection (DB) and line recognition (CTC)
// with the models of a folder, unmodified as their package ships them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ocr/engine.hpp"
#include "ocr/onnx_runtime.hpp"
#include "ocr/ppocr_steps.hpp"

namespace ostrelo::ocr {

// The model files in the models folder.
inline constexpr const char* kDetectorFile = "ch_PP-OCRv4_det_infer.onnx";
inline constexpr const char* kRecogniserFile = "ch_PP-OCRv4_rec_infer.onnx";
inline constexpr const char* kDictionaryFile = "ppocr_keys_v1.txt";

class PpOcrEngine final : public Engine {
 public:
  // Loads the detector, the recogniser and the dictionary from `model_dir` into sessions
  // of `runtime`, and runs the recogniser once to check that the dictionary fits it.
  // Throws std::runtime_error naming the file that is missing or damaged.
  PpOcrEngine(const onnx::Runtime& runtime, const std::filesystem::path& model_dir,
              const onnx::SessionSettings& settings);

  Json recognise(const Image& image) override;

 private:
  struct Line {
    Box box;
    int crop_left, crop_top, crop_width, crop_height;
    int width;         // in the recogniser's input
    int input_width;   // the width bucket it is padded to
    DecodedLine decoded;
  };

  std::vector<Box> detect(const Image& image);
  void read_lines(const Image& image, std::vector<Line>& lines);
  void read_batch(const Image& image, std::vector<Line*>& batch);

  std::unique_ptr<onnx::Session> detector_;
  std::unique_ptr<onnx::Session> recogniser_;
  // The text of each recogniser class: 0 is the CTC blank, then the dictionary, then a space.
  std::vector<std::string> classes_;
  // Buffers reused from image to image (an instance runs on one thread at a time).
  std::vector<std::uint8_t> pixels_;
  std::vector<float> input_;
};

}  // namespace ostrelo::ocr
