#include <gtest/gtest.h>

#include "tts/routes.hpp"

namespace ostrelo::tts {
namespace {

struct CueIdCase {
  const char* name;
  std::string cue_id;
  const char* header;
};

void PrintTo(const CueIdCase& c, std::ostream* os) { *os << c.name; }

class CueIdHeader : public ::testing::TestWithParam<CueIdCase> {};

TEST_P(CueIdHeader, IsSentAsIsOrPercentEncoded) {
  EXPECT_EQ(cue_id_header_value(GetParam().cue_id), GetParam().header);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CueIdHeader,
    ::testing::Values(
        CueIdCase{"empty", "", ""}, CueIdCase{"plain", "cue-42", "cue-42"},
        CueIdCase{"printable_ascii_with_inner_blank", "a b:c", "a b:c"},
        CueIdCase{"percent_is_always_encoded", "50%", "50%25"},
        CueIdCase{"percent_escape_lookalike_stays_itself", "a b%20c", "a%20b%2520c"},
        CueIdCase{"latin1_letter", "caf\u00e9", "caf%C3%A9"},
        CueIdCase{"chinese", "第1句", "%E7%AC%AC1%E5%8F%A5"},
        CueIdCase{"beyond_the_basic_plane", "\U0001F600", "%F0%9F%98%80"},
        CueIdCase{"line_break_cannot_split_the_header", "a\r\nSet-Cookie: x=1",
                  "a%0D%0ASet-Cookie%3A%20x%3D1"},
        CueIdCase{"lone_line_feed", "a\nb", "a%0Ab"}, CueIdCase{"tab", "a\tb", "a%09b"},
        CueIdCase{"nul", std::string("a\0b", 3), "a%00b"}, CueIdCase{"delete", "a\x7f", "a%7F"},
        CueIdCase{"blank_at_the_ends", " cue ", "%20cue%20"},
        CueIdCase{"percent_is_encoded_once_encoding", "100%\u00e9", "100%25%C3%A9"},
        CueIdCase{"unreserved_kept_while_encoding", "Az09-._~\u00e9", "Az09-._~%C3%A9"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo::tts
