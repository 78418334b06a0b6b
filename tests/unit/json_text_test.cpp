/*
 * Checks the exact text that JSON values are written as. There is a compact form, an indented form
 * for files with a choice of line break and of ASCII only, and a spaced form on one line. Numbers
 * and strings follow the same rules in the compact and file forms, so most cases state both texts
 * side by side.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ostrelo {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class NumberText : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberText, WritesShortestRoundTripForm) {
  EXPECT_EQ(json_text::number_text(GetParam().value), GetParam().text);
}

// The digits are the fewest that read back as the same double, so 0.1 stays short while
// 0.30000000000000004 needs all of its digits. Without an exponent there is always a fraction,
// which keeps 1.0 from turning into an integer. The exponent form starts at 1e+16 and below
// 0.0001, with a sign and at least two digits. Negative zero keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberText,
    testing::Values(NumberCase{1.0, "1.0"}, NumberCase{2.0, "2.0"}, NumberCase{1e-05, "1e-05"},
                    NumberCase{0.0001, "0.0001"}, NumberCase{1e+16, "1e+16"},
                    NumberCase{1e15, "1000000000000000.0"}, NumberCase{-0.0, "-0.0"},
                    NumberCase{0.0, "0.0"}, NumberCase{0.1, "0.1"}, NumberCase{1.25, "1.25"},
                    NumberCase{0.9, "0.9"}, NumberCase{1.1, "1.1"}, NumberCase{12.0, "12.0"},
                    NumberCase{-3.5, "-3.5"}, NumberCase{123456.789, "123456.789"},
                    NumberCase{1.5e-07, "1.5e-07"}, NumberCase{2.5e+20, "2.5e+20"},
                    NumberCase{1e+100, "1e+100"}, NumberCase{0.30000000000000004, "0.30000000000000004"},
                    NumberCase{5e-324, "5e-324"},
                    NumberCase{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                    NumberCase{std::numeric_limits<double>::infinity(), "Infinity"}));

struct DumpCase {
  const char* name;
  Json value;
  const char* compact;
  const char* file;
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class Dump : public testing::TestWithParam<DumpCase> {};

TEST_P(Dump, CompactAndFileText) {
  EXPECT_EQ(json_text::dump_compact(GetParam().value), GetParam().compact);
  EXPECT_EQ(json_text::dump_file(GetParam().value), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Dump,
    testing::Values(
        DumpCase{"empty_object", Json::object(), "{}", "{}"},
        DumpCase{"empty_list", Json::array(), "[]", "[]"},
        DumpCase{"nested", Json::parse(R"({"a":1,"b":[1.0,true,null],"c":{},"d":[]})"),
                 R"({"a":1,"b":[1.0,true,null],"c":{},"d":[]})",
                 "{\n  \"a\": 1,\n  \"b\": [\n    1.0,\n    true,\n    null\n  ],\n"
                 "  \"c\": {},\n  \"d\": []\n}"},
        DumpCase{"order_kept", Json::parse(R"({"z":1,"a":2})"), R"({"z":1,"a":2})",
                 "{\n  \"z\": 1,\n  \"a\": 2\n}"},
        DumpCase{"escapes", Json("q\"b\\n\nr\rt\tb\bf\f\x01\x1f"),
                 R"("q\"b\\n\nr\rt\tb\bf\f\u0001\u001f")", R"("q\"b\\n\nr\rt\tb\bf\f\u0001\u001f")"},
        DumpCase{"invalid_utf8_replaced", Json(std::string("a\xff\x7f b")), "\"a\uFFFD\x7f b\"",
                 "\"a\uFFFD\x7f b\""},
        DumpCase{"non_ascii_as_itself", Json("字幕 é 😀"), "\"字幕 é 😀\"", "\"字幕 é 😀\""},
        DumpCase{"cut_sequence_inside_non_ascii", Json(std::string("字\xE5\xAD" "a\xEF\xBF\xBD幕\xED\xA0\x80")),
                 "\"字\uFFFD\uFFFDa\uFFFD幕\uFFFD\uFFFD\uFFFD\"", "\"字\uFFFD\uFFFDa\uFFFD幕\uFFFD\uFFFD\uFFFD\""},
        DumpCase{"negative_and_large_integers", Json::parse("[-5, 18446744073709551615]"),
                 "[-5,18446744073709551615]", "[\n  -5,\n  18446744073709551615\n]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonText, FileTextUsesTheGivenLineBreak) {
  const Json value = Json::parse(R"({"a":[1]})");
  // The given break replaces every line feed of the layout, and none is added after the last
  // brace.
  EXPECT_EQ(json_text::dump_file(value, {.line_break = "\r\n"}),
            "{\r\n  \"a\": [\r\n    1\r\n  ]\r\n}");
}

TEST(JsonText, AsciiOnlyUsesLowerCaseEscapesAndSurrogatePairs) {
  // The first two characters fit into one escape each. The last, U+1F600, lies above U+FFFF and is
  // written as the pair d83d and de00.
  const Json value = Json{{"name", "é字😀"}};
  EXPECT_EQ(json_text::dump_file(value, {.ascii_only = true}),
            "{\n  \"name\": \"\\u00e9\\u5b57\\ud83d\\ude00\"\n}");
}

TEST(JsonText, SpacedFormIsTheNativeMessageText) {
  EXPECT_EQ(json_text::dump_spaced(Json{{"status", "already_running"}}),
            R"({"status": "already_running"})");
  // Counted by hand: 8 for the quoted name, 9 for the quoted value, and 4 for the braces, the
  // colon and the space.
  EXPECT_EQ(json_text::dump_spaced(Json{{"status", "started"}}).size(), 21u);
  // This form writes ASCII only without being asked to, so é becomes an escape.
  EXPECT_EQ(json_text::dump_spaced(Json::parse(R"({"a":[1,2],"b":"é"})")),
            R"({"a": [1, 2], "b": "\u00e9"})");
}

TEST(JsonText, FloatsParsedFromTextKeepTheirFractionalForm) {
  // Whether a number is an integer is decided by how it was written: 1.0 keeps its fraction, 0
  // stays an integer, and 1e16 is a double that gains the plus sign.
  const Json value = Json::parse(R"({"rate":1.0,"pitch":0,"big":1e16})");
  EXPECT_EQ(json_text::dump_compact(value), R"({"rate":1.0,"pitch":0,"big":1e+16})");
}

}  // namespace
}  // namespace ostrelo
