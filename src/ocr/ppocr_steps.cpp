/*
 * Prepares image pixels for the two networks and turns their raw output into boxes and text,
 * keeping nothing between calls. For detection, the engine picks an input size, fills the planes,
 * runs the network and has the probability map cut into regions, which are filtered, grown and
 * scaled back to image coordinates. Boxes on one text line are then joined and put in reading
 * order. Each crop goes through the same plane writer with the recogniser's mapping, and the class
 * probabilities that come back are decoded greedily.
 */
#include "ocr/ppocr_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace ostrelo::ocr {
namespace {

constexpr double kDetectorLongSide = 640;
constexpr int kDetectorStride = 32;
constexpr float kBinaryThreshold = 0.3f;
constexpr double kBoxThreshold = 0.5;
constexpr double kUnclipRatio = 1.6;
// Counted before the size and mean filters, so specks use up places too; the scan runs from the
// top, so what lies beyond the cap is the lower part of the map.
constexpr std::size_t kMaxCandidates = 200;
constexpr int kMinRegionSide = 3;
constexpr float kSameLineOverlap = 0.6f;

// Per plane, in the planes' order: blue, green, red.
constexpr float kDetectorMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDetectorDeviation[3] = {0.229f, 0.224f, 0.225f};

// The extent of one region in map pixels, edges included.
struct Region {
  int left;
  int top;
  int right;
  int bottom;
};

// Regions of 8-connected pixels above the threshold, in the order of their first pixel.
std::vector<Region> regions_of(const ProbabilityMap& map) {
  const int width = map.size.width;
  const int height = map.size.height;
  std::vector<std::uint8_t> seen(map.values.size(), 0);
  std::vector<int> pending;
  std::vector<Region> regions;
  for (int start = 0; start < width * height && regions.size() < kMaxCandidates; ++start) {
    // A value of exactly 0.3 is background, and so is NaN, since every comparison with it is
    // false.
    if (seen[start] != 0 || !(map.values[start] > kBinaryThreshold)) continue;
    Region region{start % width, start / width, start % width, start / width};
    seen[start] = 1;
    pending.assign(1, start);
    while (!pending.empty()) {
      const int at = pending.back();
      pending.pop_back();
      const int x = at % width;
      const int y = at / width;
      region.left = std::min(region.left, x);
      region.right = std::max(region.right, x);
      region.top = std::min(region.top, y);
      region.bottom = std::max(region.bottom, y);
      for (int ny = std::max(0, y - 1); ny <= std::min(height - 1, y + 1); ++ny) {
        for (int nx = std::max(0, x - 1); nx <= std::min(width - 1, x + 1); ++nx) {
          const int next = ny * width + nx;
          if (seen[next] == 0 && map.values[next] > kBinaryThreshold) {
            // Marked when queued, not when visited, so a pixel with several neighbours in the
            // region enters the queue once.
            seen[next] = 1;
            pending.push_back(next);
          }
        }
      }
    }
    regions.push_back(region);
  }
  return regions;
}

// Sums of the map over rectangles from its top left corner, one row and column wider than
// the map: the sum inside any box is then four lookups.
class AreaSums {
 public:
  explicit AreaSums(const ProbabilityMap& map)
      : stride_(static_cast<std::size_t>(map.size.width) + 1),
        sums_(stride_ * (static_cast<std::size_t>(map.size.height) + 1), 0.0) {
    for (int y = 0; y < map.size.height; ++y) {
      double row = 0;
      for (int x = 0; x < map.size.width; ++x) {
        row += map.values[static_cast<std::size_t>(y) * map.size.width + x];
        // Row 0 and column 0 stay zero, so a region touching the map's top or left edge needs no
        // special case.
        at(x + 1, y + 1) = at(x + 1, y) + row;
      }
    }
  }

  // Region edges are inclusive, hence the + 1. The mean covers the whole bounding rectangle,
  // background pixels included, so a slanted or sparse region scores lower than its own pixels
  // would.
  double mean(const Region& r) const {
    const double sum = at(r.right + 1, r.bottom + 1) - at(r.left, r.bottom + 1) - at(r.right + 1, r.top) +
                       at(r.left, r.top);
    return sum / (static_cast<double>(r.right - r.left + 1) * (r.bottom - r.top + 1));
  }

 private:
  double& at(int x, int y) { return sums_[static_cast<std::size_t>(y) * stride_ + x]; }
  double at(int x, int y) const { return sums_[static_cast<std::size_t>(y) * stride_ + x]; }

  std::size_t stride_;
  std::vector<double> sums_;
};

// Heights 20 and 30 need 12 pixels of shared height and a gap of at most 30. Boxes that overlap
// sideways have a negative gap and pass that test.
bool on_one_line(const Box& a, const Box& b) {
  const float overlap = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  const float gap = std::max(a.left, b.left) - std::min(a.right, b.right);
  return overlap >= kSameLineOverlap * std::min(a.height(), b.height()) &&
         gap <= std::max(a.height(), b.height());
}

Box joined(const Box& a, const Box& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

}  // namespace

PlaneMapping detector_planes() {
  PlaneMapping mapping{};
  for (int plane = 0; plane < 3; ++plane) {
    // (value / 255 - mean) / deviation, multiplied out so that each pixel costs one multiplication
    // and one addition.
    mapping.scale[plane] = 1.0f / (255.0f * kDetectorDeviation[plane]);
    mapping.offset[plane] = -kDetectorMean[plane] / kDetectorDeviation[plane];
  }
  return mapping;
}

PlaneMapping recogniser_planes() {
  // Maps 0 to -1 and 255 to 1, so the zeros that pad a short line stand for mid-grey.
  return {{1.0f / 127.5f, 1.0f / 127.5f, 1.0f / 127.5f}, {-1.0f, -1.0f, -1.0f}};
}

// `stride` is the row length of a plane and must be at least size.width; `planes` must hold 3 *
// stride * size.height floats. Columns past size.width are left untouched, which keeps the
// caller's zero padding.
void write_planes(const std::uint8_t* pixels, Size size, const PlaneMapping& mapping, float* planes, int stride) {
  const std::size_t plane_size = static_cast<std::size_t>(stride) * size.height;
  for (int plane = 0; plane < 3; ++plane) {
    const int channel = 2 - plane;  // pixels are red, green, blue
    const float scale = mapping.scale[plane];
    const float offset = mapping.offset[plane];
    for (int y = 0; y < size.height; ++y) {
      const std::uint8_t* source = pixels + static_cast<std::size_t>(y) * size.width * 3 + channel;
      float* target = planes + plane * plane_size + static_cast<std::size_t>(y) * stride;
      for (int x = 0; x < size.width; ++x) target[x] = source[3 * x] * scale + offset;
    }
  }
}

// A 1920 x 1080 image is scaled by 1/3 to 640 x 360, and 360 / 32 = 11.25 rounds to 11, giving 640
// x 352. The sides round separately, so the proportions can shift a little. A tiny side still gets
// one full stride, and the 1 in the maximum prevents division by zero.
Size detector_input_size(Size image) {
  const double scale = std::min(1.0, kDetectorLongSide / std::max({image.width, image.height, 1}));
  const auto fit = [scale](int side) {
    const long multiple = std::lround(side * scale / kDetectorStride);
    return static_cast<int>(std::max(1L, multiple)) * kDetectorStride;
  };
  return {fit(image.width), fit(image.height)};
}

std::vector<Box> boxes_from_map(const ProbabilityMap& map, Size image) {
  // The code below indexes the values without bounds checks, so their count has to match the size
  // first.
  if (map.size.width < 1 || map.size.height < 1 ||
      map.values.size() != static_cast<std::size_t>(map.size.width) * map.size.height) {
    throw std::invalid_argument("the text detector gave a map of another size");
  }
  const AreaSums sums(map);
  const float scale_x = static_cast<float>(image.width) / static_cast<float>(map.size.width);
  const float scale_y = static_cast<float>(image.height) / static_cast<float>(map.size.height);
  const float last_x = static_cast<float>(std::max(0, image.width - 1));
  const float last_y = static_cast<float>(std::max(0, image.height - 1));
  std::vector<Box> boxes;
  for (const Region& region : regions_of(map)) {
    // Measured between pixel centres, as the outline through the region's edge pixels.
    const double width = region.right - region.left;
    const double height = region.bottom - region.top;
    // Also keeps width + height above zero for the division below.
    if (std::min(width, height) < kMinRegionSide) continue;
    if (sums.mean(region) < kBoxThreshold) continue;
    // Area times ratio over perimeter: a region 100 by 10 grows by 1000 * 1.6 / 220, about 7.3 map
    // pixels, on each side.
    const double grow = width * height * kUnclipRatio / (2 * (width + height));
    const auto x = [&](double map_x) {
      // Clamping to the last pixel rather than the image width leaves a crop that starts here at
      // least one pixel wide.
      return std::clamp(static_cast<float>(map_x) * scale_x, 0.0f, last_x);
    };
    const auto y = [&](double map_y) {
      return std::clamp(static_cast<float>(map_y) * scale_y, 0.0f, last_y);
    };
    boxes.push_back({x(region.left - grow), y(region.top - grow), x(region.right + grow), y(region.bottom + grow)});
  }
  return boxes;
}

std::vector<Box> merge_line_boxes(std::vector<Box> boxes) {
  // The search restarts after every join, because the larger box may now reach one that was passed
  // over before. Each join removes a box, so the loop ends.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < boxes.size() && !merged; ++j) {
        if (!on_one_line(boxes[i], boxes[j])) continue;
        boxes[i] = joined(boxes[i], boxes[j]);
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
      }
    }
  }
  std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.top < b.top; });
  // Boxes side by side on one row, left to right.
  for (std::size_t i = 1; i < boxes.size(); ++i) {
    for (std::size_t j = i; j > 0; --j) {
      const Box& left = boxes[j - 1];
      const Box& right = boxes[j];
      const float rows_apart = std::abs((left.top + left.height() / 2) - (right.top + right.height() / 2));
      // Boxes share a row when their centres are less than half the smaller height apart: with
      // heights 20 and 24, less than 10. This relation is not transitive, so it could not serve as
      // a sort comparator.
      if (rows_apart >= std::min(left.height(), right.height()) / 2 || right.left >= left.left) break;
      std::swap(boxes[j - 1], boxes[j]);
    }
  }
  return boxes;
}

// Takes the likeliest class at each step, dropping blanks and immediate repeats: classes 0 5 5 0 5
// give the text of class 5 twice. Confidence is the mean probability of the kept steps alone.
DecodedLine decode_greedy_ctc(std::span<const float> probabilities, std::size_t steps,
                              const std::vector<std::string>& class_texts) {
  const std::size_t classes = class_texts.size();
  if (classes == 0 || probabilities.size() < steps * classes) {
    throw std::invalid_argument("the recogniser gave fewer probabilities than its classes need");
  }
  DecodedLine line;
  std::size_t kept = 0;
  std::size_t previous = 0;
  for (std::size_t step = 0; step < steps; ++step) {
    const float* row = probabilities.data() + step * classes;
    const std::size_t chosen = static_cast<std::size_t>(std::max_element(row, row + classes) - row);
    if (chosen != 0 && chosen != previous) {
      line.text += class_texts[chosen];
      line.confidence += row[chosen];
      ++kept;
    }
    // Updated on blanks and repeats too; otherwise a doubled letter separated by a blank would be
    // read as one.
    previous = chosen;
  }
  if (kept > 0) line.confidence /= static_cast<double>(kept);
  return line;
}

}  // namespace ostrelo::ocr
