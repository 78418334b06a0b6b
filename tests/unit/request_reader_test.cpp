/*
 * Checks two ways of reading an HTTP request into a WireRequest: Beast's parser behind
 * RequestReader, and read_whole_plain_request, which takes a plain request in one go or declines
 * it. The first tests drive the parser alone through feed() and read_whole(). The later ones turn
 * both results into a ReadOutcome and compare them, on a table of hand-written requests and then
 * on randomly changed ones. The comparison runs one way: the reading at once may decline what the
 * parser accepts, but what it takes must match in all members of ReadOutcome.
 */
#include "http/request_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>

namespace ostrelo::http {
namespace {

// Gives `reader` the whole text at once; the bytes it took once the request is read to
// its end, nothing when it refuses them or wants more.
std::optional<std::size_t> feed(RequestReader& reader, std::string_view text) {
  // Without eager the parser may stop at the end of the header and leave the body for a later put;
  // with it, one put goes on through as much of the text as it can.
  reader.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (!reader.is_done()) {
    const std::size_t step = reader.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    // A put that takes nothing and reports no error would repeat forever on the same bytes, so it
    // counts as a failure too. Text that ends early comes back as an error, need_more.
    if (ec || step == 0) return std::nullopt;
    used += step;
  }
  return used;
}

// Reads the text with a new reader of `request`, as the server does for each request on
// a connection; says whether the request was read to its end.
bool read_whole(WireRequest& request, std::string_view text, RequestReader::ChunkHook hook = nullptr) {
  RequestReader reader(request);
  // The hook has to be in place before feed(), which reads the request to its end. The default
  // nullptr makes an empty hook, and that one is not handed to the reader.
  if (hook) reader.on_chunk_header(std::move(hook));
  return feed(reader, text).has_value();
}

TEST(RequestReader, ReadsTheRequestLineFieldsAndBody) {
  WireRequest request;
  ASSERT_TRUE(read_whole(request,
                         "POST /api/v1/translate?x=1 HTTP/1.0\r\n"
                         "host: 127.0.0.1:8000\r\n"
                         "X-Cue-Id: cue 7\r\n"
                         "Transfer-Encoding: gzip\r\n"
                         "X-Cue-Id: second\r\n"
                         "Content-Length: 5\r\n"
                         "\r\n"
                         "hello"));
  EXPECT_EQ(request.verb, bhttp::verb::post);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/translate?x=1");
  // The major version times ten plus the minor: HTTP/1.0 gives 10, HTTP/1.1 gives 11.
  EXPECT_EQ(request.version, 10);
  EXPECT_EQ(request.body, "hello");
  // Known and unknown names, in any case, find the first field of that name.
  EXPECT_EQ(request.find("HOST"), "127.0.0.1:8000");
  EXPECT_EQ(request.find(bhttp::field::host), "127.0.0.1:8000");
  EXPECT_EQ(request.find("x-cue-id"), "cue 7");
  EXPECT_EQ(request.find("X-Missing"), std::nullopt);
  EXPECT_EQ(request.find_all(bhttp::field::transfer_encoding), std::vector<std::string_view>{"gzip"});
}

// A connection reads request after request into the same WireRequest: nothing of one
// request may show in the next.
TEST(RequestReader, KeepsNothingOfThePreviousRequest) {
  WireRequest request;
  ASSERT_TRUE(read_whole(request,
                         "PUT /first HTTP/1.1\r\nOrigin: https://a.example\r\nX-Extra: 1\r\n"
                         "Content-Length: 3\r\n\r\nabc"));
  request.body = std::string();  // the server hands the body on
  // This request has neither Content-Length nor chunks, so it ends at the blank line and nothing
  // overwrites an old body. The checks below look for a leftover of a known name (Origin) and of
  // an unknown one (X-Extra).
  ASSERT_TRUE(read_whole(request, "GET /second HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/second");
  EXPECT_EQ(request.version, 11);
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.find(bhttp::field::origin), std::nullopt);
  EXPECT_EQ(request.find("X-Extra"), std::nullopt);
  EXPECT_EQ(request.find(bhttp::field::host), "localhost");
}

TEST(RequestReader, JoinsAChunkedBodyAndTellsEachChunk) {
  WireRequest request;
  std::vector<std::pair<std::uint64_t, std::string>> chunks;
  auto hook = [&chunks](std::uint64_t size, std::string_view extensions, boost::beast::error_code&) {
    // The extensions are copied into a string, so the comparison after the read does not depend on
    // what the view points into.
    chunks.emplace_back(size, std::string(extensions));
  };
  ASSERT_TRUE(read_whole(request,
                         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3;note=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
                         hook));
  EXPECT_EQ(request.body, "abcde");
  // The extensions keep their leading semicolon, and the closing chunk of size 0 is told as well,
  // so two chunks of data make three calls.
  const std::vector<std::pair<std::uint64_t, std::string>> expected{{3, ";note=1"}, {2, ""}, {0, ""}};
  EXPECT_EQ(chunks, expected);
  // A field sent after the last chunk ends up among the request's other fields.
  EXPECT_EQ(request.find("X-Trailer"), "t");
}

TEST(RequestReader, AnErrorFromTheChunkHookEndsTheRead) {
  WireRequest request;
  auto refuse = [](std::uint64_t, std::string_view, boost::beast::error_code& ec) {
    // The error set here comes out of put() in feed(), which then gives nothing, although the text
    // itself is a complete request.
    ec = bhttp::error::body_limit;
  };
  EXPECT_FALSE(read_whole(request, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                          refuse));
}

// A request as one of the two readers left it.
struct ReadOutcome {
  std::string method, target;
  int version = 0;
  // In the order all_fields() gives them, repeated names included, so a difference in order or in
  // the spelling of a name also counts as a different reading.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // Nothing when no length was declared, which differs from a declared length of 0.
  std::optional<std::uint64_t> content_length;
  bool keep_alive = false;
  // Bytes of head and body together; what follows the request in the same text is not counted.
  std::size_t size = 0;

  // Being defaulted, it takes in a newly added member by itself; outcome_of() or both of its
  // callers must then fill that member.
  bool operator==(const ReadOutcome&) const = default;
};

void PrintTo(const ReadOutcome& o, std::ostream* os) {
  *os << o.method << " " << o.target << " " << o.version << " [";
  for (const auto& [name, value] : o.fields) *os << name << "=" << value << "; ";
  *os << "] body=" << o.body << " length=" << (o.content_length ? std::to_string(*o.content_length) : "none")
      << " keep_alive=" << o.keep_alive << " size=" << o.size;
}

ReadOutcome outcome_of(const WireRequest& request) {
  // The values follow the order in which ReadOutcome declares its members. The last three stay
  // blank here because each reading gets them from its own source: the result of the reading at
  // once, or the parser and the count of bytes used.
  ReadOutcome outcome{request.method, request.target, request.version, {}, request.body, {}, false, 0};
  for (const auto& [name, value] : request.all_fields()) outcome.fields.emplace_back(name, value);
  return outcome;
}

struct Limits {
  // Counts the whole head with its closing blank line. "GET / HTTP/1.1\r\nX: 1\r\n\r\n" is 16 + 6
  // + 2 = 24 bytes, so a limit of 24 lets it through and 23 does not.
  std::size_t header = 16 * 1024;
  // The reading at once takes only bodies shorter than this: four bytes under a limit of 4 are
  // declined.
  std::uint64_t body = 1024;
};

std::optional<ReadOutcome> read_at_once(std::string_view text, Limits limits) {
  WireRequest request;
  const auto whole = read_whole_plain_request(text, limits.header, limits.body, request);
  if (!whole) return std::nullopt;
  ReadOutcome outcome = outcome_of(request);
  outcome.content_length = whole->content_length;
  outcome.keep_alive = whole->keep_alive;
  outcome.size = whole->size;
  return outcome;
}

// What Beast's parser makes of the same bytes, given all at once; nothing when it
// refuses them or wants more.
std::optional<ReadOutcome> read_by_beast(std::string_view text, Limits limits) {
  WireRequest request;
  RequestReader reader(request);
  // Both limits are set before the first byte goes in, and are the same ones the reading at once
  // got; otherwise a difference could come from the limits alone.
  reader.header_limit(static_cast<std::uint32_t>(limits.header));
  reader.body_limit(limits.body);
  const auto used = feed(reader, text);
  if (!used) return std::nullopt;
  ReadOutcome outcome = outcome_of(request);
  // Assigned only when the parser has a length, so that a request without one stays apart from a
  // length of 0.
  if (const auto length = reader.content_length()) outcome.content_length = *length;
  outcome.keep_alive = reader.keep_alive();
  outcome.size = *used;
  return outcome;
}

// Whenever the request is read at once, Beast's parser reads the same request from the
// same bytes: the reading at once never takes what the parser would refuse or read
// otherwise.
void expect_read_as_beast_does(std::string_view text, Limits limits = {}) {
  const auto at_once = read_at_once(text, limits);
  if (!at_once) return;
  const auto by_beast = read_by_beast(text, limits);
  // An ASSERT, because the next line dereferences the result. It leaves this helper only, not the
  // test that called it.
  ASSERT_TRUE(by_beast.has_value()) << "refused by Beast: " << testing::PrintToString(std::string(text));
  EXPECT_EQ(*at_once, *by_beast) << testing::PrintToString(std::string(text));
}

struct AtOnceCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  std::string text;
  // False means "not of the plain form", not "malformed": the chunked case is a complete request,
  // yet the reading at once leaves it alone.
  bool read_at_once;
  Limits limits = {};
};

void PrintTo(const AtOnceCase& c, std::ostream* os) { *os << c.name; }

class ReadAtOnce : public testing::TestWithParam<AtOnceCase> {};

TEST_P(ReadAtOnce, TakesThePlainFormOnlyAndReadsItAsBeastDoes) {
  const AtOnceCase& c = GetParam();
  // Without this check a reading that declined everything would pass, since the comparison below
  // returns early when there is nothing to compare.
  EXPECT_EQ(read_at_once(c.text, c.limits).has_value(), c.read_at_once);
  expect_read_as_beast_does(c.text, c.limits);
}

// Stops after a complete field line, without the blank line, so that a case can add its own length
// or encoding before closing the head.
const std::string kHead = "POST /api/v1/translate HTTP/1.1\r\nHost: 127.0.0.1:8790\r\nContent-Type: application/json\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, ReadAtOnce,
    testing::Values(
        AtOnceCase{"get", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
        AtOnceCase{"post_with_body", kHead + "Content-Length: 5\r\n\r\nhello", true},
        AtOnceCase{"pipelined_next_request_left", kHead + "Content-Length: 2\r\n\r\n{}GET / HTTP/1.1\r\n\r\n", true},
        AtOnceCase{"no_fields", "GET / HTTP/1.1\r\n\r\n", true},
        AtOnceCase{"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        AtOnceCase{"http10_without_keep_alive", "GET / HTTP/1.0\r\n\r\n", true},
        AtOnceCase{"close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
        AtOnceCase{"blanks_around_value", "GET / HTTP/1.1\r\nX-A:\t  v 1\r\n\r\n", true},
        AtOnceCase{"zero_length", kHead + "Content-Length: 0\r\n\r\n", true},
        AtOnceCase{"leading_zeros", kHead + "Content-Length: 002\r\n\r\n{}", true},
        AtOnceCase{"head_at_the_limit", "GET / HTTP/1.1\r\nX: 1\r\n\r\n", true, Limits{24, 1024}},
        AtOnceCase{"head_over_the_limit", "GET / HTTP/1.1\r\nX: 1\r\n\r\n", false, Limits{23, 1024}},
        AtOnceCase{"body_at_the_limit", kHead + "Content-Length: 4\r\n\r\nabcd", false, Limits{16 * 1024, 4}},
        AtOnceCase{"body_not_all_here", kHead + "Content-Length: 10\r\n\r\nhello", false},
        AtOnceCase{"head_not_all_here", "GET / HTTP/1.1\r\nHost: a\r\n", false},
        AtOnceCase{"chunked", kHead + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
        AtOnceCase{"two_lengths", kHead + "Content-Length: 1\r\nContent-Length: 1\r\n\r\na", false},
        AtOnceCase{"length_list", kHead + "Content-Length: 1, 1\r\n\r\na", false},
        AtOnceCase{"signed_length", kHead + "Content-Length: +1\r\n\r\na", false},
        AtOnceCase{"length_with_other_text", kHead + "Content-Length: 1:\r\n\r\na", false},
        AtOnceCase{"connection_list", "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\n", false},
        AtOnceCase{"upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false},
        AtOnceCase{"folded_value", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", false},
        AtOnceCase{"blank_before_colon", "GET / HTTP/1.1\r\nX-A : a\r\n\r\n", false},
        AtOnceCase{"empty_value", "GET / HTTP/1.1\r\nX-A:\r\n\r\n", false},
        AtOnceCase{"blank_after_value", "GET / HTTP/1.1\r\nX-A: a \r\n\r\n", false},
        AtOnceCase{"non_ascii_value", "GET / HTTP/1.1\r\nX-A: caf\xC3\xA9\r\n\r\n", false},
        AtOnceCase{"control_in_value", "GET / HTTP/1.1\r\nX-A: a\x01\r\n\r\n", false},
        AtOnceCase{"bare_line_feed", "GET / HTTP/1.1\nHost: a\r\n\r\n", false},
        AtOnceCase{"lower_case_method", "get / HTTP/1.1\r\n\r\n", false},
        AtOnceCase{"unknown_method", "BREW / HTTP/1.1\r\n\r\n", false},
        AtOnceCase{"two_spaces", "GET  / HTTP/1.1\r\n\r\n", false},
        AtOnceCase{"other_version", "GET / HTTP/2.0\r\n\r\n", false},
        AtOnceCase{"no_version", "GET /\r\n\r\n", false},
        AtOnceCase{"empty_line_first", "\r\nGET / HTTP/1.1\r\n\r\n", false}),
    [](const testing::TestParamInfo<AtOnceCase>& info) { return std::string(info.param.name); });

// Requests changed one to three bytes at a time, with the bytes that matter to the syntax:
// whatever the reading at once still takes, Beast's parser reads the same way.
TEST(ReadAtOnce, ChangedRequestsAreTakenOnlyAsBeastReadsThem) {
  // All three are of the plain form, so many changed texts are still taken and really get
  // compared; seeds that were declined from the start would test little.
  const std::vector<std::string> seeds{
      kHead + "Content-Length: 5\r\n\r\nhello",
      "GET /a?b=c HTTP/1.0\r\nConnection: keep-alive\r\nX-Cue-Id: 7\r\n\r\n",
      "DELETE /x HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"};
  // The zero byte is added separately because building a string from a literal stops at the first
  // one.
  const std::string alphabet = std::string("\r\n \t:,;-0129aAzZ\"/\x7f\x80\xff") + '\0';
  // The fixed seed and the plain remainders, in place of standard distributions, give the same
  // requests on each run and platform, so a failure can be repeated.
  std::mt19937 random(20261214);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes; ++i) {
      // One past the last byte is allowed so that an insertion can also append. Overwriting and
      // erasing have nothing to act on there and skip the change, so a round may change less than
      // it drew.
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 1: if (at < text.size()) text[at] = c; break;
        default: if (at < text.size()) text.erase(at, 1); break;
      }
    }
    // The limits are drawn close to the seeds' sizes, 64 to 127 for the head and 1 to 8 for the
    // body. The first seed has a head of 108 bytes and a body of 5, so unchanged it is taken with
    // limits from 108 and 6 upwards and declined below.
    expect_read_as_beast_does(text, Limits{64 + random() % 64, 1 + random() % 8});
    // A failure inside the helper does not end this loop, and thousands of further rounds could
    // bury the first report.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace ostrelo::http
