#include "ocr/ppocr_engine.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/files.hpp"
#include "ocr/image.hpp"
#include "platform/platform.hpp"

namespace ostrelo::ocr {
namespace {

namespace fs = std::filesystem;

// Recogniser input: a line is resized to this height and narrowed by kLineSqueeze, then
// padded with zeros to the first of the widths that holds it (few distinct shapes, so
// that lines of one width run together); a line wider than the last width is squeezed
// into it. Narrowed lines keep the spaces between English words that full-width reading
// runs together, and take less time; narrowed further, thin letters ("i", "l") drop.
constexpr int kLineHeight = 48;
constexpr double kLineSqueeze = 0.65;
constexpr int kRecogniserWidths[] = {320, 480, 800};
// Lines of one width read in one run; more only take more memory.
constexpr std::size_t kMostLinesPerRun = 8;

// No model file of the engine comes near this; a larger file in a configured folder is
// not read into memory.
constexpr std::uintmax_t kMaxModelFileBytes = 256ull * 1024 * 1024;

std::string read_model_file(const fs::path& path) {
  const std::string shown = platform::path_to_utf8(path);
  std::error_code error;
  if (!fs::is_regular_file(path, error)) throw std::runtime_error("OCR 模型文件缺失: " + shown);
  if (const std::uintmax_t size = fs::file_size(path, error); !error && size > kMaxModelFileBytes) {
    throw std::runtime_error("OCR 模型文件已损坏: " + shown + " (文件过大)");
  }
  std::optional<std::string> bytes;
  try {
    bytes = files::read_file(path);
  } catch (const std::exception&) {
    throw std::runtime_error("OCR 模型文件无法读取: " + shown);
  }
  if (!bytes) throw std::runtime_error("OCR 模型文件缺失: " + shown);
  if (bytes->empty()) throw std::runtime_error("OCR 模型文件已损坏: " + shown + " (空文件)");
  return std::move(*bytes);
}

std::unique_ptr<onnx::Session> open_model(const onnx::Runtime& runtime, const fs::path& path,
                                          const onnx::SessionSettings& settings) {
  const std::string bytes = read_model_file(path);
  try {
    return std::make_unique<onnx::Session>(runtime, bytes, settings);
  } catch (const std::exception& failure) {
    throw std::runtime_error("OCR 模型文件已损坏: " + platform::path_to_utf8(path) + " (" + failure.what() + ")");
  }
}

// The recogniser's classes: the CTC blank, one per dictionary line, and a space.
std::vector<std::string> read_classes(const fs::path& path) {
  const std::string text = read_model_file(path);
  std::vector<std::string> classes{""};
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    classes.push_back(std::move(line));
    start = end + 1;
  }
  classes.emplace_back(" ");
  return classes;
}

Json box_json(const Box& box) {
  const auto point = [](float x, float y) { return Json::array({static_cast<double>(x), static_cast<double>(y)}); };
  return Json::array({point(box.left, box.top), point(box.right, box.top), point(box.right, box.bottom),
                      point(box.left, box.bottom)});
}

// The shape of the output of one run of `session` on zeros of `shape`; a failure names
// the model file.
std::vector<std::int64_t> output_shape_on_zeros(const onnx::Session& session, const fs::path& path,
                                                std::vector<std::int64_t> shape, std::vector<float>& input) {
  std::size_t count = 1;
  for (const std::int64_t side : shape) count *= static_cast<std::size_t>(side);
  input.assign(count, 0.0f);
  try {
    return session.run(input, shape).shape();
  } catch (const std::exception& failure) {
    throw std::runtime_error("OCR 模型文件已损坏: " + platform::path_to_utf8(path) + " (" + failure.what() + ")");
  }
}

}  // namespace

PpOcrEngine::PpOcrEngine(const onnx::Runtime& runtime, const fs::path& model_dir,
                         const onnx::SessionSettings& settings) {
  const fs::path detector = model_dir / kDetectorFile;
  const fs::path recogniser = model_dir / kRecogniserFile;
  const fs::path dictionary = model_dir / kDictionaryFile;
  detector_ = open_model(runtime, detector, settings);
  recogniser_ = open_model(runtime, recogniser, settings);
  classes_ = read_classes(dictionary);

  // One run of each model on a small input checks that it is the model it should be and
  // that the recogniser's classes are the dictionary's.
  const Size probe{32, 32};  // the smallest input the detector takes
  const auto map = output_shape_on_zeros(*detector_, detector, {1, 3, probe.height, probe.width}, input_);
  if (map != std::vector<std::int64_t>{1, 1, probe.height, probe.width}) {
    throw std::runtime_error("OCR 模型文件已损坏: " + platform::path_to_utf8(detector) + " (不是文字检测模型)");
  }
  const auto classes =
      output_shape_on_zeros(*recogniser_, recogniser, {1, 3, kLineHeight, kRecogniserWidths[0]}, input_);
  if (classes.size() != 3 || classes[0] != 1) {
    throw std::runtime_error("OCR 模型文件已损坏: " + platform::path_to_utf8(recogniser) + " (不是文字识别模型)");
  }
  if (classes[2] != static_cast<std::int64_t>(classes_.size())) {
    throw std::runtime_error("OCR 字典与识别模型不符: " + platform::path_to_utf8(dictionary));
  }
}

std::vector<Box> PpOcrEngine::detect(const Image& image) {
  const Size input = detector_input_size({image.cols(), image.rows()});
  pixels_.resize(static_cast<std::size_t>(input.width) * input.height * 3);
  // The detector finds lines as well on the cheaper filter's input.
  resize_region(image, 0, 0, image.cols(), image.rows(), pixels_.data(), input.width, input.height,
                ResizeFilter::linear);
  input_.resize(pixels_.size());
  write_planes(pixels_.data(), input, detector_planes(), input_.data(), input.width);
  const std::int64_t shape[] = {1, 3, input.height, input.width};
  const onnx::Tensor output = detector_->run(input_, shape);
  return boxes_from_map({input, output.values()}, {image.cols(), image.rows()});
}

void PpOcrEngine::read_batch(const Image& image, std::vector<Line*>& batch) {
  const int width = batch.front()->input_width;
  const std::size_t line_size = static_cast<std::size_t>(3) * kLineHeight * width;
  input_.assign(line_size * batch.size(), 0.0f);
  const PlaneMapping mapping = recogniser_planes();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Line& line = *batch[i];
    pixels_.resize(static_cast<std::size_t>(line.width) * kLineHeight * 3);
    // The recogniser is more confident on sharp crops.
    resize_region(image, line.crop_left, line.crop_top, line.crop_width, line.crop_height, pixels_.data(),
                  line.width, kLineHeight, ResizeFilter::cubic);
    write_planes(pixels_.data(), {line.width, kLineHeight}, mapping, input_.data() + i * line_size, width);
  }
  const std::int64_t shape[] = {static_cast<std::int64_t>(batch.size()), 3, kLineHeight, width};
  const onnx::Tensor output = recogniser_->run(input_, shape);
  const auto& dims = output.shape();
  if (dims.size() != 3 || dims[0] != shape[0] || dims[2] != static_cast<std::int64_t>(classes_.size())) {
    throw std::runtime_error("the text recogniser gave an output of another shape");
  }
  const std::size_t steps = static_cast<std::size_t>(dims[1]);
  const std::size_t per_line = steps * classes_.size();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i]->decoded = decode_greedy_ctc(output.values().subspan(i * per_line, per_line), steps, classes_);
  }
  batch.clear();
}

void PpOcrEngine::read_lines(const Image& image, std::vector<Line>& lines) {
  std::map<int, std::vector<Line*>> by_width;
  for (Line& line : lines) {
    std::vector<Line*>& batch = by_width[line.input_width];
    batch.push_back(&line);
    if (batch.size() == kMostLinesPerRun) read_batch(image, batch);
  }
  for (auto& [width, batch] : by_width) {
    if (!batch.empty()) read_batch(image, batch);
  }
}

Json PpOcrEngine::recognise(const Image& image) {
  std::vector<Line> lines;
  for (const Box& box : merge_line_boxes(detect(image))) {
    Line line{};
    line.box = box;
    line.crop_left = static_cast<int>(std::floor(box.left));
    line.crop_top = static_cast<int>(std::floor(box.top));
    line.crop_width = std::max(1, static_cast<int>(std::ceil(box.right)) - line.crop_left);
    line.crop_height = std::max(1, static_cast<int>(std::ceil(box.bottom)) - line.crop_top);
    line.crop_width = std::min(line.crop_width, image.cols() - line.crop_left);
    line.crop_height = std::min(line.crop_height, image.rows() - line.crop_top);
    const int widest = std::end(kRecogniserWidths)[-1];
    const double narrowed = std::ceil(kLineHeight * kLineSqueeze * line.crop_width / line.crop_height);
    line.width = std::clamp(static_cast<int>(narrowed), 1, widest);
    line.input_width = *std::find_if(std::begin(kRecogniserWidths), std::end(kRecogniserWidths),
                                     [&](int bucket) { return bucket >= line.width; });
    lines.push_back(line);
  }
  read_lines(image, lines);
  Json detections = Json::array();
  for (Line& line : lines) {
    detections.push_back(Json::array({box_json(line.box), std::move(line.decoded.text), line.decoded.confidence}));
  }
  return detections;
}

}  // namespace ostrelo::ocr
