/*
 * Checks how the raw output of an install step becomes lines of text. Chunks go in through feed,
 * finished lines come out through the callback, and finish hands over what is left. Where the
 * chunks are cut must not change the result, so each table case is fed once whole and once byte by
 * byte.
 */
#include "engines/step_output.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrelo::engines {
namespace {

// Without finish, text after the last break would be missing, since feed cannot tell whether more
// of that line will follow.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  OutputLines output([&lines](const std::string& line) { lines.push_back(line); });
  for (const auto& chunk : chunks) output.feed(chunk);
  output.finish();
  return lines;
}

struct OutputCase {
  const char* name;
  std::string output;
  std::vector<std::string> lines;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class StepOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(StepOutput, SplitsAtEveryLineEndAndDropsBlankLines) {
  EXPECT_EQ(lines_of({GetParam().output}), GetParam().lines);
  // The same output in single bytes, as a pipe may hand it over.
  std::vector<std::string> bytes;
  // The bytes of a character such as 模 now arrive in separate calls, so decoding has to wait until
  // it is complete.
  for (const char c : GetParam().output) bytes.emplace_back(1, c);
  EXPECT_EQ(lines_of(bytes), GetParam().lines);
}

// A lone carriage return ends a line too, so three redraws of a progress display give three lines.
// Spaces are trimmed only at the end, U+3000 included. The literal with \xFF is split because the
// b after it would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(Table, StepOutput,
                         testing::Values(OutputCase{"line_feeds", "one\ntwo\n", {"one", "two"}},
                                         OutputCase{"carriage_return_line_feed", "one\r\ntwo\r\n", {"one", "two"}},
                                         OutputCase{"redraws", "  10%\r  55%\r 100%\n", {"  10%", "  55%", " 100%"}},
                                         OutputCase{"blank_lines", "\n\n   \n\t\r\nend\n", {"end"}},
                                         OutputCase{
                                             "trailing_space_but_not_leading", "  indented  \t\n", {"  indented"}},
                                         OutputCase{"trailing_unicode_space", "下载\u3000\n", {"下载"}},
                                         OutputCase{"no_final_break", "last", {"last"}},
                                         OutputCase{"undecodable_bytes",
                                                    "a\xFF"
                                                    "b\xC3\n",
                                                    {"a\uFFFDb\uFFFD"}},
                                         OutputCase{"utf8_kept", "Collecting 模型 ✓\n", {"Collecting 模型 ✓"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StepOutputLength, ALongLineIsCutAndTheNextLineIsWhole) {
  const std::string long_line(100000, 'x');
  const auto lines = lines_of({long_line + "\nnext\n"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kMaxOutputLineCodePoints, 'x'));
  EXPECT_EQ(lines[1], "next");

  // size counts bytes, so it equals the limit in code points only if the cut falls among the 3000
  // one-byte letters.
  const auto wide = lines_of({std::string(3000, 'a') + "模型模型\n"});
  EXPECT_EQ(wide.at(0).size(), kMaxOutputLineCodePoints);
}

}  // namespace
}  // namespace ostrelo::engines
