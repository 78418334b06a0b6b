/*
 * Checks that echoed() returns a text of up to 200 code points unchanged and cuts a longer one to
 * its first 200, followed by three dots. A table pairs inputs with exact results, which one
 * parameterised test compares.
 */
#include "core/echo.hpp"

#include <gtest/gtest.h>

namespace ostrelo {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct EchoCase {
  const char* name;
  std::string value;
  std::string echo;
};

// gtest prints a failing parameter through this, so the row of 20 MB shows its name and not its
// value.
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class Echo : public testing::TestWithParam<EchoCase> {};

TEST_P(Echo, KeepsAtMost200CodePointsAndMarksACut) { EXPECT_EQ(echoed(GetParam().value), GetParam().echo); }

// In the last row x and 199 of the 300 emoji make up the 200.
INSTANTIATE_TEST_SUITE_P(
    Table, Echo,
    testing::Values(EchoCase{"empty", "", ""}, EchoCase{"short", "Auto", "Auto"},
                    EchoCase{"exactly_200", std::string(200, 'a'), std::string(200, 'a')},
                    EchoCase{"201", std::string(201, 'a'), std::string(200, 'a') + "..."},
                    EchoCase{"twenty_megabytes", std::string(20 << 20, 'p'), std::string(200, 'p') + "..."},
                    EchoCase{"cjk_exactly_200", repeated("字", 200), repeated("字", 200)},
                    EchoCase{"cjk_cut_in_code_points", repeated("字", 201), repeated("字", 200) + "..."},
                    EchoCase{"beyond_the_basic_plane", "x" + repeated("😀", 300), "x" + repeated("😀", 199) + "..."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
