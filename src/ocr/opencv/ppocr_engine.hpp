// The PP-OCR engine over OpenCV's DNN module: text detection (DB) and line recognition
// (CTC) with the adapted PP-OCRv4 graphs of a models folder.
#pragma once

#include <filesystem>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "ocr/engine.hpp"

namespace ostrelo::ocr {

// A decoded image held as an OpenCV matrix.
class MatImage final : public Image {
 public:
  explicit MatImage(cv::Mat mat) : mat_(std::move(mat)) {}
  int rows() const override { return mat_.rows; }
  int cols() const override { return mat_.cols; }
  const cv::Mat& mat() const { return mat_; }

 private:
  cv::Mat mat_;
};

// One detected text line: its quadrilateral, corners from the top left clockwise.
using Quad = std::vector<cv::Point2f>;

// The text regions of the detector's probability map (H x W, values 0 to 1) as boxes in
// the coordinates of an image of `image` size: pixels above the binary threshold form
// regions; a region whose mean probability is below the box threshold, or that is too thin,
// is dropped; the others are grown by the unclip distance (the detector marks only the core
// of each text line).
std::vector<Quad> boxes_from_map(const cv::Mat& probability, cv::Size image);

// Boxes that lie on one text line and nearly touch become one box: the detector tends to
// split a subtitle line at wide punctuation or a long gap, while the recogniser reads the
// whole line better, its spaces included. Result in reading order: top to bottom, and left
// to right within a line.
std::vector<Quad> merge_line_boxes(std::vector<Quad> boxes);

class PpOcrEngine final : public Engine {
 public:
  // Loads det.onnx, rec_<width>.onnx and keys.txt from `model_dir`. Throws
  // std::runtime_error naming the file that is missing or damaged.
  explicit PpOcrEngine(const std::filesystem::path& model_dir);

  Json recognise(const Image& image) override;

 private:
  struct Recogniser {
    int width;
    cv::dnn::Net net;
  };
  struct Detector {
    cv::Size input;
    cv::dnn::Net net;
  };
  struct Line {
    std::string text;
    double confidence;
  };

  cv::dnn::Net& detector_for(cv::Size input);
  std::vector<Quad> detect(const cv::Mat& image);
  Line read_line(const cv::Mat& image, const Quad& quad);
  Line decode_classes(const cv::Mat& probabilities) const;

  std::filesystem::path detector_path_;
  std::string detector_bytes_;
  // Detector networks by input size, most recently used first (see kDetectorsKept): a
  // network that has run on a larger input gives wrong maps on a smaller one.
  std::list<Detector> detectors_;
  std::vector<Recogniser> recognisers_;  // by increasing width
  // The text of each recogniser class: 0 is the CTC blank, then the dictionary, then a space.
  std::vector<std::string> classes_;
};

}  // namespace ostrelo::ocr
