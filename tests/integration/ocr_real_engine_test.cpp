// The endpoint with the real PP-OCR engine on the committed fixtures (drawn by
// tests/fixtures/ocr/make_fixtures.py, which lists their lines in fixtures.json).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/json_parse.hpp"
#include "core/unicode.hpp"
#include "ocr_test_images.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The first request loads the models, which takes a while under the sanitizers.
constexpr auto kFirstRequestDeadline = 90s;

// Only the ordinary space U+0020 is dropped; other blanks, such as the ideographic space, still
// count as characters. Working on code points makes one wrong Chinese character one edit, not the
// several its UTF-8 bytes would give.
std::u32string code_points(std::string_view text, bool keep_spaces) {
  std::u32string out;
  unicode::for_each_code_point(text, [&](char32_t cp) {
    if (keep_spaces || cp != U' ') out += cp;
  });
  return out;
}

// Edits (insertions, deletions, substitutions) from `expected` to `actual`, per character
// of `expected`.
double character_error_rate(const std::u32string& expected, const std::u32string& actual) {
  // One row of the edit distance table is enough. It starts as the cost of building each prefix of
  // `actual` from nothing, and each pass of the outer loop turns it into the row for one more
  // expected character.
  std::vector<std::size_t> row(actual.size() + 1);
  for (std::size_t j = 0; j <= actual.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= expected.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= actual.size(); ++j) {
      // `row[j]` still holds the value of the previous row here. It is saved before being
      // overwritten, since the next column needs it as its diagonal. For `ab` against `ac` the
      // rows are 0 1 2, then 1 0 1, then 2 1 1: one edit over two characters, a rate of 0.5.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (expected[i - 1] == actual[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // The lower bound of 1 avoids a division by zero when nothing is expected; the rate is then the
  // number of surplus characters. It can exceed 1 if `actual` is much longer.
  return static_cast<double>(row[actual.size()]) / static_cast<double>(std::max<std::size_t>(1, expected.size()));
}

HttpAnswer post_image(std::uint16_t port, const std::string& image,
                      std::chrono::seconds deadline = kFirstRequestDeadline) {
  return http_request(port, "POST", "/api/v1/ocr", ocr_request_body(image), {}, deadline);
}

// One server with the real engine for the fixtures, so that the models load once.
class RealOcrEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new TempDataDir;
    // The model folder has to be in the configuration before the server starts on it.
    data_->write_config({{"ocr_model_dir", OSTRELO_OCR_MODEL_DIR}});
    server_ = new TestServer(app::AppOptions{.ocr_module = OSTRELO_OCR_MODULE});
  }
  static void TearDownTestSuite() {
    // The server goes first, because it runs on the data folder that the next line removes.
    delete server_;
    delete data_;
  }

  static TempDataDir* data_;
  static TestServer* server_;
};

TempDataDir* RealOcrEngine::data_ = nullptr;
TestServer* RealOcrEngine::server_ = nullptr;

TEST_F(RealOcrEngine, FixturesGiveTheirLinesInOrderAtTheirHeight) {
  const Json fixtures = json_parse::parse(
      read_text(std::filesystem::path(OSTRELO_OCR_FIXTURES) / "fixtures.json"));
  // An empty list would let the loop below pass without checking a single image.
  ASSERT_FALSE(fixtures.empty());
  for (const Json& fixture : fixtures) {
    const std::string file = fixture["file"];
    SCOPED_TRACE(file);
    const auto answer = post_image(server_->port(), ocr_fixture(file));
    ASSERT_EQ(answer.status, 200u);
    const Json result = answer.json();
    ASSERT_EQ(result["ok"], true) << answer.body;
    const Json& expected = fixture["lines"];
    // Fatal, because the loop pairs items by index and would read past the end if lines were
    // missing. It also fails on surplus lines.
    ASSERT_EQ(result["items"].size(), expected.size()) << answer.body;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const std::string want = expected[i]["text"];
      const std::string got = result["items"][i]["text"];
      // Chinese is compared without blanks; English with them, since run-together words
      // would be read aloud wrongly.
      const bool chinese = expected[i]["language"] == "zh";
      const double rate = character_error_rate(code_points(want, !chinese), code_points(got, !chinese));
      // At most one wrong character in 50 for Chinese and one in 100 for English, so shorter lines
      // have to match exactly.
      EXPECT_LE(rate, chinese ? 0.02 : 0.01) << "expected \"" << want << "\", got \"" << got << "\"";
      // `cy` is a fraction of the image height, so this allows a shift of 3 percent of it.
      EXPECT_NEAR(result["items"][i]["cy"].get<double>(), expected[i]["cy"].get<double>(), 0.03)
          << want;
      EXPECT_GE(result["items"][i]["score"].get<double>(), 0.55) << want;
    }
    if (expected.empty()) {
      EXPECT_EQ(answer.body, R"({"ok":true,"text":"","lines":[],"items":[],"error":null})");
    }
  }
}

// Uses a server of its own, with the log captured from before its start, so that OCR lines caused
// by the shared server cannot disturb the check. The bytes begin like a GIF but hold no image. No
// models need to load, hence the shorter deadline.
TEST(RealOcrEngineCreation, BytesThatAreNoImageCreateNoEngine) {
  TempDataDir data;
  data.write_config({{"ocr_model_dir", OSTRELO_OCR_MODEL_DIR}});
  LogCapture log;
  TestServer server(app::AppOptions{.ocr_module = OSTRELO_OCR_MODULE});
  const auto answer = post_image(server.port(), "GIF89a, not that any such image is here", 20s);
  EXPECT_EQ(answer.body,
            R"({"ok":false,"text":"","lines":[],"items":[],"error":"invalid image data"})");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("|ocr|"), std::string::npos) << line;
}

struct BrokenModelsCase {
  const char* name;
  bool write_detector;  // a det.onnx that is no model; otherwise the folder is empty
  std::string error_prefix;
};

void PrintTo(const BrokenModelsCase& c, std::ostream* os) { *os << c.name; }

class BrokenModels : public ::testing::TestWithParam<BrokenModelsCase> {};

// The engine is created on the first request that brings a valid image, so the server starts
// normally even with unusable models. That first answer names the file; later ones only say that
// OCR is unavailable.
TEST_P(BrokenModels, FailTheCreationWithTheFileNamed) {
  TempDataDir data;
  const std::filesystem::path models = data.root() / "models";
  std::filesystem::create_directories(models);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server starts.
  if (GetParam().write_detector) std::ofstream(models / "det.onnx") << "not an ONNX graph";
  data.write_config({{"ocr_model_dir", models.string()}});
  LogCapture log;
  TestServer server(app::AppOptions{.ocr_module = OSTRELO_OCR_MODULE});

  const Json first = post_image(server.port(), ocr_fixture("band_zh.jpg")).json();
  EXPECT_EQ(first["ok"], false);
  const std::string error = first["error"];
  // Only the beginning is compared, up to and including the path; what may follow is left open.
  EXPECT_TRUE(error.starts_with(GetParam().error_prefix + (models / "det.onnx").string()))
      << error;
  EXPECT_EQ(post_image(server.port(), ocr_fixture("band_zh.jpg"), 20s).json()["error"],
            "RapidOCR 不可用");
  const auto warnings = log.messages("WARNING");
  ASSERT_FALSE(warnings.empty());
  // The failed creation is logged ahead of the failed request, with the same text that the client
  // received.
  EXPECT_EQ(warnings.front(), "RapidOCR 初始化失败（OCR 功能不可用）: " + error);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenModels,
                         ::testing::Values(BrokenModelsCase{"missing", false, "OCR 模型文件缺失: "},
                                           BrokenModelsCase{"damaged", true, "OCR 模型文件已损坏: "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
