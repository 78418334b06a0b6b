#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ocr/ppocr_steps.hpp"

namespace ostrelo::ocr {

// Found by GoogleTest through the argument's namespace.
void PrintTo(const Box& b, std::ostream* os) {
  *os << "[" << b.left << ", " << b.top << ", " << b.right << ", " << b.bottom << "]";
}

namespace {

struct InputSizeCase {
  Size image;
  Size input;
};

TEST(DetectorInputSize, ScalesTheLongSideTo640AndRoundsTo32) {
  const std::vector<InputSizeCase> cases = {
      {{1280, 200}, {640, 96}},   // a subtitle band
      {{1280, 720}, {640, 352}},  // a frame
      {{720, 1280}, {352, 640}},  // an upright frame
      {{200, 100}, {192, 96}},    // smaller than 640: never enlarged, only rounded
      {{10, 10}, {32, 32}},       // at least one stride
      {{8000, 5000}, {640, 416}},
      {{40'000'000, 1}, {640, 32}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detector_input_size(c.image), c.input) << c.image.width << "x" << c.image.height;
  }
}

struct PlaneCase {
  const char* name;
  PlaneMapping mapping;
  float planes[3];  // of a pure red pixel: blue, green, red
};

// The models read blue, green, red planes: the pixels' red byte goes to the last plane,
// mapped as that plane is.
TEST(WritePlanes, APureRedPixelGivesTheModelsOwnOrder) {
  const std::vector<PlaneCase> cases = {
      {"detector", detector_planes(), {-0.485f / 0.229f, -0.456f / 0.224f, (1.0f - 0.406f) / 0.225f}},
      {"recogniser", recogniser_planes(), {-1.0f, -1.0f, 1.0f}},
  };
  const std::uint8_t red[] = {255, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> planes(3, 9.0f);
    write_planes(red, {1, 1}, c.mapping, planes.data(), 1);
    for (int plane = 0; plane < 3; ++plane) EXPECT_NEAR(planes[plane], c.planes[plane], 1e-5f) << plane;
  }
}

TEST(WritePlanes, ANarrowerImageLeavesTheRestOfEachRow) {
  // Two rows of two pixels into planes three values wide: grey levels 0, 51, 102, 153.
  const std::uint8_t pixels[] = {0, 0, 0, 51, 51, 51, 102, 102, 102, 153, 153, 153};
  std::vector<float> planes(3 * 2 * 3, 9.0f);
  write_planes(pixels, {2, 2}, recogniser_planes(), planes.data(), 3);
  const float written[] = {-1.0f, -0.6f, 9.0f, -0.2f, 0.2f, 9.0f};
  for (int plane = 0; plane < 3; ++plane) {
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(planes[plane * 6 + i], written[i], 1e-5f) << plane << " " << i;
  }
}

// A map of `size`, 0 everywhere but the given rectangles (edges included) of a value.
class Map {
 public:
  explicit Map(Size size) : size_(size), values_(static_cast<std::size_t>(size.width) * size.height, 0.0f) {}
  Map& fill(int left, int top, int right, int bottom, float value) {
    for (int y = top; y <= bottom; ++y) {
      for (int x = left; x <= right; ++x) values_[static_cast<std::size_t>(y) * size_.width + x] = value;
    }
    return *this;
  }
  ProbabilityMap view() const { return {size_, values_}; }

 private:
  Size size_;
  std::vector<float> values_;
};

TEST(BoxesFromMap, GrowsARegionByTheUnclipDistanceAndScalesItToTheImage) {
  Map map({64, 32});
  map.fill(5, 10, 40, 15, 0.9f);
  // 35 x 5 between pixel centres: grown by 35 * 5 * 1.6 / (2 * 40) = 3.5 on every side,
  // then doubled to the image.
  EXPECT_EQ(boxes_from_map(map.view(), {128, 64}), (std::vector<Box>{{3, 13, 87, 37}}));
}

TEST(BoxesFromMap, JoinsPixelsThatTouchDiagonally) {
  Map map({64, 32});
  // A tail that touches the line only at a corner; on its own it is too thin to keep.
  map.fill(2, 2, 30, 8, 0.9f).fill(31, 9, 40, 10, 0.9f);
  const auto boxes = boxes_from_map(map.view(), {64, 32});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_GT(boxes[0].right, 40.0f);
  EXPECT_GT(boxes[0].bottom, 10.0f);
}

TEST(BoxesFromMap, DropsWeakThinAndFaintRegions) {
  Map map({64, 32});
  map.fill(2, 2, 40, 8, 0.4f)      // above the binary threshold, below the box threshold
      .fill(2, 12, 40, 13, 0.9f)   // 1 pixel high between centres
      .fill(2, 18, 40, 26, 0.2f);  // below the binary threshold
  EXPECT_TRUE(boxes_from_map(map.view(), {64, 32}).empty());
}

struct BoxScoreCase {
  float score;  // of every pixel of the region, so also the mean inside its box
  bool kept;
};

TEST(BoxesFromMap, KeepsARegionWhoseBoxMeanReachesTheBoxThreshold) {
  const std::vector<BoxScoreCase> cases = {
      {0.31f, false},  // above the binary threshold only
      {0.49f, false},
      {0.5f, true},  // the threshold itself
      {0.51f, true},
      {0.6f, true},
  };
  for (const auto& c : cases) {
    Map map({64, 32});
    map.fill(2, 2, 40, 8, c.score);
    EXPECT_EQ(boxes_from_map(map.view(), {64, 32}).size(), c.kept ? 1u : 0u) << c.score;
  }
}

TEST(BoxesFromMap, TakesTheMeanScoreOverTheWholeBox) {
  // An L-shaped region: strong pixels, but its box is mostly empty.
  Map map({64, 32});
  map.fill(2, 2, 40, 3, 0.9f).fill(2, 2, 3, 28, 0.9f);
  EXPECT_TRUE(boxes_from_map(map.view(), {64, 32}).empty());
}

TEST(BoxesFromMap, ClampsGrownBoxesToTheImage) {
  Map map({64, 32});
  map.fill(0, 0, 63, 10, 0.9f);
  const auto boxes = boxes_from_map(map.view(), {640, 320});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].left, 0.0f);
  EXPECT_EQ(boxes[0].top, 0.0f);
  EXPECT_EQ(boxes[0].right, 639.0f);
  // 10 + 63 * 10 * 1.6 / (2 * 73) map pixels down, ten image pixels each.
  EXPECT_NEAR(boxes[0].bottom, 169.04f, 0.01f);
}

TEST(BoxesFromMap, RefusesAMapOfAnotherSize) {
  const std::vector<float> values(10, 0.0f);
  EXPECT_THROW(boxes_from_map({{4, 4}, values}, {8, 8}), std::invalid_argument);
}

struct MergeCase {
  const char* name;
  std::vector<Box> boxes;
  std::vector<Box> merged;
};

TEST(MergeLineBoxes, JoinsPiecesOfOneLineAndOrdersLinesForReading) {
  const std::vector<MergeCase> cases = {
      {"pieces_of_a_line_with_a_short_gap",
       {{400, 100, 600, 140}, {100, 102, 380, 138}},
       {{100, 100, 600, 140}}},
      {"a_gap_wider_than_the_line_is_high_keeps_two_boxes",
       {{700, 100, 900, 140}, {100, 100, 300, 140}},
       {{100, 100, 300, 140}, {700, 100, 900, 140}}},
      {"two_lines_top_to_bottom",
       {{100, 160, 500, 200}, {120, 100, 480, 140}},
       {{120, 100, 480, 140}, {100, 160, 500, 200}}},
      {"little_vertical_overlap_is_not_one_line",
       {{100, 100, 300, 140}, {310, 130, 500, 170}},
       {{100, 100, 300, 140}, {310, 130, 500, 170}}},
      {"three_pieces_become_one", {{0, 0, 10, 10}, {30, 0, 40, 10}, {15, 0, 25, 10}}, {{0, 0, 40, 10}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_line_boxes(c.boxes), c.merged) << c.name;
  }
}

TEST(DecodeGreedyCtc, CollapsesRepeatsAndDropsBlanks) {
  const std::vector<std::string> classes = {"", "a", "b", " "};
  // The likeliest class per step: a a blank a b b space blank.
  const std::vector<float> probabilities = {
      0.1f, 0.8f, 0.1f, 0.0f,  //
      0.1f, 0.6f, 0.2f, 0.1f,  //
      0.9f, 0.1f, 0.0f, 0.0f,  //
      0.2f, 0.7f, 0.1f, 0.0f,  //
      0.1f, 0.1f, 0.5f, 0.3f,  //
      0.0f, 0.1f, 0.9f, 0.0f,  //
      0.1f, 0.0f, 0.0f, 0.9f,  //
      1.0f, 0.0f, 0.0f, 0.0f,  //
  };
  const DecodedLine line = decode_greedy_ctc(probabilities, 8, classes);
  EXPECT_EQ(line.text, "aab ");
  // The first step of each kept run: 0.8, 0.7, 0.5, 0.9.
  EXPECT_NEAR(line.confidence, (0.8 + 0.7 + 0.5 + 0.9) / 4, 1e-6);
}

TEST(DecodeGreedyCtc, AllBlankIsAnEmptyLineWithoutConfidence) {
  const std::vector<std::string> classes = {"", "a"};
  const std::vector<float> probabilities = {0.9f, 0.1f, 0.8f, 0.2f};
  const DecodedLine line = decode_greedy_ctc(probabilities, 2, classes);
  EXPECT_EQ(line.text, "");
  EXPECT_EQ(line.confidence, 0.0);
}

TEST(DecodeGreedyCtc, RefusesFewerProbabilitiesThanTheStepsNeed) {
  const std::vector<std::string> classes = {"", "a"};
  const std::vector<float> probabilities = {0.9f, 0.1f, 0.8f};
  EXPECT_THROW(decode_greedy_ctc(probabilities, 2, classes), std::invalid_argument);
}

}  // namespace
}  // namespace ostrelo::ocr
