#include "http/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>

namespace ostrelo::http {
namespace {

// Feeds the whole text to a new reader of `request`, as the server does for each request
// on a connection; says whether the request was read to its end.
bool read_whole(WireRequest& request, std::string_view text, RequestReader::ChunkHook hook = nullptr) {
  RequestReader reader(request);
  reader.eager(true);
  if (hook) reader.on_chunk_header(std::move(hook));
  boost::beast::error_code ec;
  while (!text.empty() && !reader.is_done()) {
    const std::size_t used = reader.put(boost::asio::buffer(text.data(), text.size()), ec);
    if (ec) return false;
    text.remove_prefix(used);
  }
  return reader.is_done();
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
    chunks.emplace_back(size, std::string(extensions));
  };
  ASSERT_TRUE(read_whole(request,
                         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3;note=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
                         hook));
  EXPECT_EQ(request.body, "abcde");
  const std::vector<std::pair<std::uint64_t, std::string>> expected{{3, ";note=1"}, {2, ""}, {0, ""}};
  EXPECT_EQ(chunks, expected);
  EXPECT_EQ(request.find("X-Trailer"), "t");
}

TEST(RequestReader, AnErrorFromTheChunkHookEndsTheRead) {
  WireRequest request;
  auto refuse = [](std::uint64_t, std::string_view, boost::beast::error_code& ec) {
    ec = bhttp::error::body_limit;
  };
  EXPECT_FALSE(read_whole(request, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                          refuse));
}

}  // namespace
}  // namespace ostrelo::http
