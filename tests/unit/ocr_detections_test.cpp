/*
 * Checks how a raw list of detections, each normally a box, a text and a score, becomes the answer
 * of response_from_detections: what is dropped, how scores and positions are rounded, and how the
 * texts are joined. The table cases feed one detection at a time and compare its item together
 * with the lines and the text that must agree with it. The later tests cover the order across
 * several detections, the empty answer, the input that makes the call throw, and round_to_places
 * by itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/json_text.hpp"
#include "ocr/detections.hpp"

namespace ostrelo::ocr {
namespace {

// A box from y = 100 to y = 140.
const Json kBox = Json::parse("[[10, 100], [90, 100], [90, 140], [10, 140]]");

// rows is the image height that positions are divided by, so kBox on 200 rows gives cy = 120 / 200
// = 0.6 and h = 40 / 200 = 0.2. With rows = 0 nothing is divided and the expected values stay in
// pixels, 120 and 40.
struct DetectionCase {
  const char* name;
  Json detection;
  int rows;
  std::optional<Json> item;  // nothing: the detection is dropped
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case prints its name
// instead of the bytes of the struct.
void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.name; }

// Keep the members in this order: items are compared as dumped text, and the full answer spelled
// out further down has the same order.
Json item(const std::string& text, double score, double cy, double h) {
  return Json{{"text", text}, {"score", score}, {"cy", cy}, {"h", h}};
}

class OneDetection : public ::testing::TestWithParam<DetectionCase> {};

// Dropping a detection is still a success: ok stays true and error stays unset, and only the lists
// and the text come back empty.
TEST_P(OneDetection, BecomesItsItemOrIsDropped) {
  const OcrResponse response =
      response_from_detections(Json::array({GetParam().detection}), GetParam().rows);
  EXPECT_TRUE(response.ok);
  EXPECT_FALSE(response.error.has_value());
  if (!GetParam().item) {
    EXPECT_EQ(response.items, Json::array());
    EXPECT_EQ(response.lines, Json::array());
    EXPECT_EQ(response.text, "");
    return;
  }
  // Stops the test on a wrong count, because items[0] below needs an element.
  ASSERT_EQ(response.items.size(), 1u);
  // Compared as answer text, so that 0.6 must be the double nearest to 0.6.
  EXPECT_EQ(json_text::dump_compact(response.items[0]), json_text::dump_compact(*GetParam().item));
  // The lines and the joined text must carry the item's cleaned text, not the raw input with its
  // surrounding blanks.
  const std::string text = (*GetParam().item)["text"];
  EXPECT_EQ(response.lines, Json::array({text}));
  EXPECT_EQ(response.text, text);
}

// The floor of 0.55 spares a score of zero: 0.54 is dropped, 0.55 and 0 are kept, and a missing or
// null score counts as 0. A box is reduced to its smallest and largest y: points at 50, 150 and 70
// give a centre of 100 and a height of 100, so 0.5 and 0.5 on 200 rows, where the mean of the
// points would give 0.45. One unusable point sets cy and h to 0 but keeps the text.
INSTANTIATE_TEST_SUITE_P(
    Rules, OneDetection,
    ::testing::Values(
        DetectionCase{"score_below_the_floor", Json::array({kBox, "a", 0.3}), 200, std::nullopt},
        DetectionCase{"score_just_below_the_floor", Json::array({kBox, "a", 0.54}), 200,
                      std::nullopt},
        DetectionCase{"score_at_the_floor", Json::array({kBox, "a", 0.55}), 200,
                      item("a", 0.55, 0.6, 0.2)},
        DetectionCase{"high_score", Json::array({kBox, "a", 0.9}), 200, item("a", 0.9, 0.6, 0.2)},
        DetectionCase{"score_zero_is_kept", Json::array({kBox, "a", 0}), 200,
                      item("a", 0.0, 0.6, 0.2)},
        DetectionCase{"no_score", Json::array({kBox, "a"}), 200, item("a", 0.0, 0.6, 0.2)},
        DetectionCase{"null_score", Json::array({kBox, "a", nullptr}), 200,
                      item("a", 0.0, 0.6, 0.2)},
        DetectionCase{"score_as_text", Json::array({kBox, "a", " 0.8 "}), 200,
                      item("a", 0.8, 0.6, 0.2)},
        DetectionCase{"low_score_as_text", Json::array({kBox, "a", "0.3"}), 200, std::nullopt},
        DetectionCase{"score_rounded_to_three_places", Json::array({kBox, "a", 0.98765}), 200,
                      item("a", 0.988, 0.6, 0.2)},
        DetectionCase{"text_trimmed", Json::array({kBox, "\u3000 你好 \t", 0.9}), 200,
                      item("你好", 0.9, 0.6, 0.2)},
        DetectionCase{"blank_text", Json::array({kBox, " \u3000\u00a0", 0.9}), 200, std::nullopt},
        DetectionCase{"empty_text", Json::array({kBox, "", 0.9}), 200, std::nullopt},
        DetectionCase{"null_text", Json::array({kBox, nullptr, 0.9}), 200, std::nullopt},
        DetectionCase{"number_as_text", Json::array({kBox, 42, 0.9}), 200,
                      item("42", 0.9, 0.6, 0.2)},
        DetectionCase{"box_only", Json::array({kBox}), 200, std::nullopt},
        DetectionCase{"empty_detection", Json::array(), 200, std::nullopt},
        DetectionCase{"detection_not_a_list", "a text", 200, std::nullopt},
        DetectionCase{"position_rounded_to_four_places",
                      Json::array({Json::parse("[[0, 0.123456], [1, 0.123456]]"), "a", 0.9}), 1,
                      item("a", 0.9, 0.1235, 0.0)},
        DetectionCase{"box_of_any_number_of_points",
                      Json::array({Json::parse("[[0, 50], [5, 150], [9, 70]]"), "a", 0.9}), 200,
                      item("a", 0.9, 0.5, 0.5)},
        DetectionCase{"box_not_a_list", Json::array({"box", "a", 0.9}), 200,
                      item("a", 0.9, 0.0, 0.0)},
        DetectionCase{"box_without_points", Json::array({Json::array(), "a", 0.9}), 200,
                      item("a", 0.9, 0.0, 0.0)},
        DetectionCase{"point_without_y", Json::array({Json::parse("[[0, 100], [5]]"), "a", 0.9}),
                      200, item("a", 0.9, 0.0, 0.0)},
        DetectionCase{"coordinate_not_a_number",
                      Json::array({Json::parse(R"([[0, 100], [5, "140"]])"), "a", 0.9}), 200,
                      item("a", 0.9, 0.0, 0.0)},
        DetectionCase{"image_without_rows", Json::array({kBox, "a", 0.9}), 0,
                      item("a", 0.9, 120.0, 40.0)}),
    [](const auto& info) { return std::string(info.param.name); });

// The first box has its centre at 170 and a height of 40, so 0.85 and 0.2 on 200 rows. It stays
// ahead of the box at 0.15, which shows that nothing is sorted by position. The detection scored
// 0.3 falls out and leaves no second blank in the joined text.
TEST(Detections, LinesKeepTheEngineOrderAndJoinWithOneBlank) {
  const Json detections = Json::array({
      Json::array({Json::parse("[[0, 150], [9, 190]]"), "bottom", 0.9}),
      Json::array({Json::parse("[[0, 10], [9, 50]]"), "top", 0.3}),
      Json::array({Json::parse("[[0, 10], [9, 50]]"), " middle ", 0.7}),
  });
  const OcrResponse response = response_from_detections(detections, 200);
  EXPECT_EQ(response.lines, Json::array({"bottom", "middle"}));
  EXPECT_EQ(response.text, "bottom middle");
  EXPECT_EQ(json_text::dump_compact(response.to_json()),
            R"({"ok":true,"text":"bottom middle","lines":["bottom","middle"],)"
            R"("items":[{"text":"bottom","score":0.9,"cy":0.85,"h":0.2},)"
            R"({"text":"middle","score":0.7,"cy":0.15,"h":0.2}],"error":null})");
}

// Null and an empty array must give the same answer, in which error is written as null and not
// left out.
TEST(Detections, NoDetectionsIsTheEmptySuccess) {
  for (const Json& none : {Json(nullptr), Json::array()}) {
    EXPECT_EQ(json_text::dump_compact(response_from_detections(none, 200).to_json()),
              R"({"ok":true,"text":"","lines":[],"items":[],"error":null})");
  }
}

// A score that is no number throws, unlike a low one, which only drops its detection. The texts
// "nan" and "inf" are listed because common text-to-number conversions accept them, so a
// successful conversion is not enough.
TEST(Detections, ScoreThatIsNoNumberFailsTheWholeAnswer) {
  for (const Json& score : {Json("high"), Json(true), Json("nan"), Json("inf"), Json::array()}) {
    SCOPED_TRACE(score.dump());
    EXPECT_THROW(response_from_detections(Json::array({Json::array({kBox, "a", score})}), 200),
                 std::invalid_argument);
  }
  // An object is refused even when it has no members; only null and an empty array count as no
  // detections.
  EXPECT_THROW(response_from_detections(Json::object(), 200), std::invalid_argument);
}

struct RoundingCase {
  double value;
  int places;
  double expected;
};

// Scaling first and rounding afterwards would fail here: 0.00025 would become 2.5 and tie to 2,
// giving 0.0002, and 0.00035 would become 3.5 and tie to 4, giving 0.0004. The result has to
// follow the stored binary value.
TEST(RoundToPlaces, RoundsTheExactValueWithTiesToEven) {
  const RoundingCase cases[] = {
      {0.98765, 3, 0.988},   {0.123456, 4, 0.1235}, {0.9, 3, 0.9},
      {0.0625, 3, 0.062},    // an exact tie goes to the even digit
      {0.1875, 3, 0.188},    // ... up when that is the even one
      {0.03125, 4, 0.0312},
      {2.675, 2, 2.67},      // 2.675 is stored as 2.67499999...
      {0.00025, 4, 0.0003},  // stored above the tie, though 0.00025 * 10000 gives 2.5
      {0.00035, 4, 0.0003},  // stored below the tie, though 0.00035 * 10000 gives 3.5
      {1.0005, 3, 1.0},      {0.6, 4, 0.6},         {12.0, 3, 12.0},
  };
  for (const auto& c : cases) {
    // Exact equality is intended: the result must be the same double as the decimal literal, not
    // merely close to it.
    EXPECT_EQ(round_to_places(c.value, c.places), c.expected)
        << json_text::number_text(c.value) << " to " << c.places << " places";
  }
}

}  // namespace
}  // namespace ostrelo::ocr
