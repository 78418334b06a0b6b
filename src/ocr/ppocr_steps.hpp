// The steps of the PP-OCR engine around its two models, written for subtitles: the
// detector's input size, the models' input planes, text boxes from the detector's
// probability map, and the greedy decoding of the recogniser's classes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ostrelo::ocr {

// An axis-aligned box in pixels of an image, y growing downward.
struct Box {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;

  float width() const { return right - left; }
  float height() const { return bottom - top; }
  bool operator==(const Box&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The detector's input for an image of that size: the longer side scaled down to 640
// pixels (never up), both sides rounded to multiples of 32 (at least 32).
Size detector_input_size(Size image);

// How the bytes of a pixel become the values of the models' three input planes: byte *
// scale + offset, each plane with its own.
struct PlaneMapping {
  float scale[3];
  float offset[3];
};

// The detector's: (x / 255 - mean) / deviation, with the mean and deviation of each plane
// as the models were trained on them (the blue plane's are 0.485 and 0.229).
PlaneMapping detector_planes();
// The recogniser's: (x / 255 - 0.5) / 0.5 on every plane.
PlaneMapping recogniser_planes();

// Writes `pixels` (size.width x size.height, red, green and blue bytes each) as the three
// planes of one input in the order the models read them: blue, green, red. Planes are
// `stride` values wide (at least the width), so that a narrower line leaves the rest of
// each row as it was.
void write_planes(const std::uint8_t* pixels, Size size, const PlaneMapping& mapping, float* planes, int stride);

// The detector's output: the probability of text at each of width x height pixels, row by
// row.
struct ProbabilityMap {
  Size size;
  std::span<const float> values;
};

// The text regions of the map as boxes in the coordinates of an image of `image` size.
// Pixels above the binary threshold (0.3) that touch, diagonals included, form a region;
// a region is dropped when its box is thinner than 3 map pixels or the mean probability
// inside its box is below 0.5; the others are grown on every side by the unclip distance
// (area * 1.6 / perimeter), since the detector marks only the core of a text line, and
// scaled to the image. At most 200 regions are looked at, in the order their first pixel
// comes row by row.
//
// Subtitle lines are horizontal, so a box is the region's axis-aligned bounding box. A
// tilted line gets the box around all of it, with some of the picture above and below
// the text at its ends: a few degrees of tilt still read well, a steep one reads poorly,
// and two steep lines close together may run into one region.
std::vector<Box> boxes_from_map(const ProbabilityMap& map, Size image);

// Boxes that lie on one text line and nearly touch become one box: the detector tends to
// split a subtitle line at wide punctuation or a long gap, while the recogniser reads the
// whole line better, its spaces included. Two boxes are on one line when their vertical
// overlap is at least 0.6 of the shorter one's height and the gap between them at most the taller
// one's height. The result is in reading order: top to bottom, and left to right within a
// row.
std::vector<Box> merge_line_boxes(std::vector<Box> boxes);

struct DecodedLine {
  std::string text;
  double confidence = 0.0;  // mean probability of the classes kept; 0 when none was
};

// Greedy CTC decoding of `steps` rows of `class_texts.size()` probabilities: the likeliest
// class of each step, repeats of a class collapsed, class 0 (the blank) dropped.
DecodedLine decode_greedy_ctc(std::span<const float> probabilities, std::size_t steps,
                              const std::vector<std::string>& class_texts);

}  // namespace ostrelo::ocr
