#include "ocr/opencv/ppocr_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace ostrelo::ocr {
namespace {

namespace fs = std::filesystem;

// Detector: the longer side of the image is scaled down to this many pixels (never up),
// and both sides are rounded to multiples of 32, as the network needs.
constexpr double kDetectorLongSide = 640;
constexpr int kDetectorStride = 32;
// Detector networks kept, one per input size: each holds 15 to 60 MB once it has run, and
// the extension sends grabs of one size for long stretches (bands, or whole frames).
constexpr std::size_t kDetectorsKept = 1;
constexpr float kBinaryThreshold = 0.3f;
constexpr double kBoxThreshold = 0.5;
constexpr double kUnclipRatio = 1.6;
constexpr std::size_t kMaxCandidates = 200;
// Regions thinner than this many map pixels are noise.
constexpr float kMinRegionSide = 3;
const cv::Scalar kDetectorMean(123.675, 116.28, 103.53);
constexpr double kDetectorScale = 1.0 / (255 * 0.226);

// Recogniser: the graph widths written by the model adaptation (OCR_RECOGNISER_WIDTHS in
// CMakeLists.txt; each graph holds 20 to 40 MB once loaded, so they are few), a line's
// height in its input, and how much a line is narrowed before it is read. Narrowed lines
// keep the spaces between English words that full-width reading runs together, and take
// about half the time; narrowed further than this, thin letters ("i", "l") start to drop.
constexpr int kRecogniserWidths[] = {320, 480, 800};
constexpr int kLineHeight = 48;
constexpr double kLineSqueeze = 0.65;

// Boxes on one line: their vertical overlap is at least this share of the lower box, and
// the horizontal gap between them at most the taller box's height.
constexpr float kSameLineOverlap = 0.6f;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// No model file of the engine comes near this; a larger file in a configured folder is
// not read into memory.
constexpr std::uintmax_t kMaxModelFileBytes = 256ull * 1024 * 1024;

std::string read_model_file(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    throw std::runtime_error("OCR 模型文件缺失: " + utf8(path));
  }
  if (const std::uintmax_t size = fs::file_size(path, error); !error && size > kMaxModelFileBytes) {
    throw std::runtime_error("OCR 模型文件已损坏: " + utf8(path) + " (文件过大)");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) throw std::runtime_error("OCR 模型文件无法读取: " + utf8(path));
  if (bytes.empty()) throw std::runtime_error("OCR 模型文件已损坏: " + utf8(path) + " (空文件)");
  return bytes;
}

cv::dnn::Net load_network(const fs::path& path, const std::string& bytes) {
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    if (net.empty()) throw std::runtime_error("no layers");
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
  } catch (const cv::Exception& failure) {
    throw std::runtime_error("OCR 模型文件已损坏: " + utf8(path) + " (" + failure.err + ")");
  } catch (const std::exception& failure) {
    throw std::runtime_error("OCR 模型文件已损坏: " + utf8(path) + " (" + failure.what() + ")");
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

cv::Size detector_input_size(cv::Size image) {
  const double scale = std::min(1.0, kDetectorLongSide / std::max(image.width, image.height));
  const auto fit = [scale](int side) {
    const long multiple = std::lround(side * scale / kDetectorStride);
    return static_cast<int>(std::max(1L, multiple)) * kDetectorStride;
  };
  return {fit(image.width), fit(image.height)};
}

// The four corners from the top left clockwise, whatever order they come in.
Quad ordered_corners(const Quad& points) {
  const auto by = [&points](auto key) {
    return *std::min_element(points.begin(), points.end(),
                             [&key](const cv::Point2f& a, const cv::Point2f& b) {
                               return key(a) < key(b);
                             });
  };
  return {by([](const cv::Point2f& p) { return p.x + p.y; }),
          by([](const cv::Point2f& p) { return p.y - p.x; }),
          by([](const cv::Point2f& p) { return -(p.x + p.y); }),
          by([](const cv::Point2f& p) { return p.x - p.y; })};
}

// Mean probability inside a box of the map.
double box_score(const cv::Mat& probability, const cv::RotatedRect& box) {
  const cv::Rect bounds = box.boundingRect() & cv::Rect(0, 0, probability.cols, probability.rows);
  if (bounds.empty()) return 0;
  cv::Point2f corners[4];
  box.points(corners);
  std::vector<cv::Point> polygon;
  for (const cv::Point2f& corner : corners) {
    polygon.emplace_back(cvRound(corner.x) - bounds.x, cvRound(corner.y) - bounds.y);
  }
  cv::Mat mask = cv::Mat::zeros(bounds.size(), CV_8U);
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255));
  return cv::mean(probability(bounds), mask)[0];
}

cv::Rect2f bounds_of(const Quad& quad) {
  cv::Point2f low = quad.front();
  cv::Point2f high = quad.front();
  for (const cv::Point2f& corner : quad) {
    low = {std::min(low.x, corner.x), std::min(low.y, corner.y)};
    high = {std::max(high.x, corner.x), std::max(high.y, corner.y)};
  }
  return {low, high};
}

Quad rectangle_corners(const cv::Rect2f& box) {
  return {box.tl(), {box.x + box.width, box.y}, box.br(), {box.x, box.y + box.height}};
}

bool on_one_line(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float overlap = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  const float gap = std::max(a.x, b.x) - std::min(a.x + a.width, b.x + b.width);
  return overlap >= kSameLineOverlap * std::min(a.height, b.height) &&
         gap <= std::max(a.height, b.height);
}

cv::Mat crop_line(const cv::Mat& image, const Quad& quad) {
  const float width = std::max(cv::norm(quad[1] - quad[0]), cv::norm(quad[2] - quad[3]));
  const float height = std::max(cv::norm(quad[3] - quad[0]), cv::norm(quad[2] - quad[1]));
  const int w = std::max(1, static_cast<int>(width));
  const int h = std::max(1, static_cast<int>(height));
  const cv::Point2f target[] = {{0, 0},
                                {static_cast<float>(w), 0},
                                {static_cast<float>(w), static_cast<float>(h)},
                                {0, static_cast<float>(h)}};
  const cv::Mat transform = cv::getPerspectiveTransform(quad.data(), target);
  cv::Mat crop;
  cv::warpPerspective(image, crop, transform, cv::Size(w, h), cv::INTER_CUBIC,
                      cv::BORDER_REPLICATE);
  return crop;
}

Json box_json(const Quad& quad) {
  Json box = Json::array();
  for (const cv::Point2f& corner : quad) {
    box.push_back(Json::array({static_cast<double>(corner.x), static_cast<double>(corner.y)}));
  }
  return box;
}

}  // namespace

std::vector<Quad> boxes_from_map(const cv::Mat& probability, cv::Size image) {
  const cv::Mat binary = probability > kBinaryThreshold;
  std::vector<std::vector<cv::Point>> regions;
  cv::findContours(binary, regions, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  const float scale_x = static_cast<float>(image.width) / static_cast<float>(probability.cols);
  const float scale_y = static_cast<float>(image.height) / static_cast<float>(probability.rows);
  std::vector<Quad> boxes;
  for (std::size_t i = 0; i < regions.size() && i < kMaxCandidates; ++i) {
    const cv::RotatedRect core = cv::minAreaRect(regions[i]);
    const float width = core.size.width;
    const float height = core.size.height;
    if (std::min(width, height) < kMinRegionSide) continue;
    if (box_score(probability, core) < kBoxThreshold) continue;
    // Grown by area * ratio / perimeter on every side.
    const float distance = static_cast<float>(width * height * kUnclipRatio / (2 * (width + height)));
    const cv::RotatedRect grown(core.center, {width + 2 * distance, height + 2 * distance}, core.angle);
    cv::Point2f corners[4];
    grown.points(corners);
    Quad box;
    for (const cv::Point2f& corner : corners) {
      box.emplace_back(std::clamp(corner.x * scale_x, 0.0f, static_cast<float>(image.width - 1)),
                       std::clamp(corner.y * scale_y, 0.0f, static_cast<float>(image.height - 1)));
    }
    boxes.push_back(ordered_corners(box));
  }
  return boxes;
}

std::vector<Quad> merge_line_boxes(std::vector<Quad> quads) {
  struct Box {
    Quad quad;
    cv::Rect2f bounds;
  };
  std::vector<Box> boxes;
  for (Quad& quad : quads) {
    const cv::Rect2f bounds = bounds_of(quad);
    boxes.push_back({std::move(quad), bounds});
  }
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < boxes.size() && !merged; ++j) {
        if (!on_one_line(boxes[i].bounds, boxes[j].bounds)) continue;
        boxes[i].bounds |= boxes[j].bounds;
        boxes[i].quad = rectangle_corners(boxes[i].bounds);
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
      }
    }
  }
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const Box& a, const Box& b) { return a.bounds.y < b.bounds.y; });
  // Boxes side by side on one row, left to right.
  for (std::size_t i = 1; i < boxes.size(); ++i) {
    for (std::size_t j = i; j > 0; --j) {
      const cv::Rect2f& left = boxes[j - 1].bounds;
      const cv::Rect2f& right = boxes[j].bounds;
      const float rows_apart = std::abs((left.y + left.height / 2) - (right.y + right.height / 2));
      if (rows_apart >= std::min(left.height, right.height) / 2 || right.x >= left.x) break;
      std::swap(boxes[j - 1], boxes[j]);
    }
  }
  std::vector<Quad> ordered;
  for (Box& box : boxes) ordered.push_back(std::move(box.quad));
  return ordered;
}

PpOcrEngine::PpOcrEngine(const fs::path& model_dir) {
  // One engine per worker thread: OpenCV's own threads would only compete with them.
  cv::setNumThreads(1);
  detector_path_ = model_dir / "det.onnx";
  detector_bytes_ = read_model_file(detector_path_);
  detector_for(detector_input_size({1280, 200}));  // the usual subtitle band
  for (const int width : kRecogniserWidths) {
    const fs::path path = model_dir / ("rec_" + std::to_string(width) + ".onnx");
    recognisers_.push_back({width, load_network(path, read_model_file(path))});
  }
  const fs::path keys = model_dir / "keys.txt";
  classes_ = read_classes(keys);

  // One pass of the narrowest recogniser checks that the graph runs and that its classes
  // match the dictionary.
  cv::Mat probe({1, 3, kLineHeight, kRecogniserWidths[0]}, CV_32F, cv::Scalar(0));
  recognisers_.front().net.setInput(probe);
  const cv::Mat output = recognisers_.front().net.forward();
  if (output.dims != 3 || output.size[2] != static_cast<int>(classes_.size())) {
    throw std::runtime_error("OCR 字典与识别模型不符: " + utf8(keys));
  }
}

cv::dnn::Net& PpOcrEngine::detector_for(cv::Size input) {
  const auto found = std::find_if(detectors_.begin(), detectors_.end(),
                                   [input](const Detector& d) { return d.input == input; });
  if (found != detectors_.end()) {
    detectors_.splice(detectors_.begin(), detectors_, found);
    return detectors_.front().net;
  }
  detectors_.push_front({input, load_network(detector_path_, detector_bytes_)});
  if (detectors_.size() > kDetectorsKept) detectors_.pop_back();
  return detectors_.front().net;
}

std::vector<Quad> PpOcrEngine::detect(const cv::Mat& image) {
  const cv::Size input = detector_input_size(image.size());
  cv::dnn::Net& detector = detector_for(input);
  detector.setInput(cv::dnn::blobFromImage(image, kDetectorScale, input, kDetectorMean, false, false));
  const cv::Mat output = detector.forward();
  if (output.total() != static_cast<std::size_t>(input.area())) throw std::runtime_error("the text detector gave a map of another size");
  const cv::Mat probability(input.height, input.width, CV_32F, const_cast<float*>(output.ptr<float>()));
  return merge_line_boxes(boxes_from_map(probability, image.size()));
}

PpOcrEngine::Line PpOcrEngine::read_line(const cv::Mat& image, const Quad& quad) {
  const cv::Mat crop = crop_line(image, quad);
  const int widest = recognisers_.back().width;
  const double narrowed = std::ceil(kLineHeight * kLineSqueeze * crop.cols / crop.rows);
  const int width = std::clamp(static_cast<int>(narrowed), 1, widest);
  Recogniser& recogniser = *std::find_if(recognisers_.begin(), recognisers_.end(),
                                         [width](const Recogniser& r) { return r.width >= width; });

  cv::Mat line;
  cv::resize(crop, line, cv::Size(width, kLineHeight), 0, 0, cv::INTER_LINEAR);
  // (x / 255 - 0.5) / 0.5 per channel, BGR, then zeros to the graph's width.
  const cv::Mat scaled = cv::dnn::blobFromImage(line, 1.0 / 127.5, cv::Size(),
                                                cv::Scalar(127.5, 127.5, 127.5), false, false);
  cv::Mat input({1, 3, kLineHeight, recogniser.width}, CV_32F, cv::Scalar(0));
  for (int channel = 0; channel < 3; ++channel) {
    for (int row = 0; row < kLineHeight; ++row) {
      std::memcpy(input.ptr<float>(0, channel, row), scaled.ptr<float>(0, channel, row),
                  sizeof(float) * static_cast<std::size_t>(width));
    }
  }
  recogniser.net.setInput(input);
  return decode_classes(recogniser.net.forward());
}

// Greedy CTC: the likeliest class of each step, repeats collapsed and blanks dropped. The
// confidence is the mean probability of the classes kept.
PpOcrEngine::Line PpOcrEngine::decode_classes(const cv::Mat& probabilities) const {
  const int steps = probabilities.size[1];
  const int classes = probabilities.size[2];
  Line line{"", 0.0};
  int kept = 0;
  int previous = 0;
  for (int step = 0; step < steps; ++step) {
    const cv::Mat row(1, classes, CV_32F,
                      const_cast<float*>(probabilities.ptr<float>(0, step)));
    double best = 0;
    cv::Point where;
    cv::minMaxLoc(row, nullptr, &best, nullptr, &where);
    const int chosen = where.x;
    if (chosen != 0 && chosen != previous) {
      line.text += classes_[static_cast<std::size_t>(chosen)];
      line.confidence += best;
      ++kept;
    }
    previous = chosen;
  }
  if (kept > 0) line.confidence /= kept;
  return line;
}

Json PpOcrEngine::recognise(const Image& image) {
  const auto* decoded = dynamic_cast<const MatImage*>(&image);
  if (decoded == nullptr) throw std::invalid_argument("the image was not decoded by OpenCV");
  const cv::Mat& pixels = decoded->mat();
  Json detections = Json::array();
  for (const Quad& quad : detect(pixels)) {
    Line line = read_line(pixels, quad);
    detections.push_back(Json::array({box_json(quad), std::move(line.text), line.confidence}));
  }
  return detections;
}

}  // namespace ostrelo::ocr
