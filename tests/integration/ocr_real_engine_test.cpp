// The endpoint with the real PP-OCR engine on ONNX Runtime: the committed fixtures (drawn
// by tests/fixtures/ocr/make_fixtures.py, which lists their lines in fixtures.json), and
// the creation failures of a broken models folder or runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/json_parse.hpp"
#include "core/unicode.hpp"
#include "ocr/image.hpp"
#include "fake_whisper_paths.hpp"
#include "ocr_test_images.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The first request loads the runtime and the models, which takes a while under the
// sanitizers.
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
    data_->write_config({{"ocr_model_dir", OSTRELO_OCR_MODEL_DIR}});
    server_ = new TestServer(app::AppOptions{.ocr_runtime = OSTRELO_OCR_RUNTIME});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete data_;
  }

 public:
  static std::uint16_t port() { return server_->port(); }

 protected:
  static TempDataDir* data_;
  static TestServer* server_;
};

TempDataDir* RealOcrEngine::data_ = nullptr;
TestServer* RealOcrEngine::server_ = nullptr;

Json fixture_list() {
  return json_parse::parse(read_text(std::filesystem::path(OSTRELO_OCR_FIXTURES) / "fixtures.json"));
}

Json fixture_named(const std::string& file) {
  for (const Json& fixture : fixture_list()) {
    if (fixture["file"] == file) return fixture;
  }
  throw std::invalid_argument("no such fixture: " + file);
}

// The answer for `image` has the lines that fixtures.json lists for `fixture`, in order,
// at their heights.
void expect_lines_of(const Json& fixture, const std::string& image) {
  const auto answer = post_image(RealOcrEngine::port(), image);
  ASSERT_EQ(answer.status, 200u);
  const Json result = answer.json();
  ASSERT_EQ(result["ok"], true) << answer.body;
  const Json& expected = fixture["lines"];
  ASSERT_EQ(result["items"].size(), expected.size()) << answer.body;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string want = expected[i]["text"];
    const std::string got = result["items"][i]["text"];
    // Chinese is compared without blanks; English with them, since run-together words
    // would be read aloud wrongly.
    const bool chinese = expected[i]["language"] == "zh";
    const double rate = character_error_rate(code_points(want, !chinese), code_points(got, !chinese));
    EXPECT_LE(rate, chinese ? 0.02 : 0.01) << "expected \"" << want << "\", got \"" << got << "\"";
    EXPECT_NEAR(result["items"][i]["cy"].get<double>(), expected[i]["cy"].get<double>(), 0.03) << want;
    EXPECT_GE(result["items"][i]["score"].get<double>(), 0.55) << want;
  }
  if (expected.empty()) {
    EXPECT_EQ(answer.body, R"({"ok":true,"text":"","lines":[],"items":[],"error":null})");
  }
}

// Each fixture as committed (JPEG), and encoded anew as WebP the two ways a browser's
// canvas can write it.
enum class Encoding { committed, lossy_webp, lossless_webp };

class RealOcrFixtures : public RealOcrEngine, public ::testing::WithParamInterface<Encoding> {};

TEST_P(RealOcrFixtures, GiveTheirLinesInOrderAtTheirHeight) {
  const Json fixtures = fixture_list();
  ASSERT_FALSE(fixtures.empty());
  for (const Json& fixture : fixtures) {
    const std::string file = fixture["file"];
    SCOPED_TRACE(file);
    switch (GetParam()) {
      case Encoding::committed: expect_lines_of(fixture, ocr_fixture(file)); break;
      case Encoding::lossy_webp: expect_lines_of(fixture, webp_of_fixture(file, false)); break;
      case Encoding::lossless_webp: expect_lines_of(fixture, webp_of_fixture(file, true)); break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, RealOcrFixtures,
                         ::testing::Values(Encoding::committed, Encoding::lossy_webp, Encoding::lossless_webp),
                         [](const auto& info) {
                           switch (info.param) {
                             case Encoding::committed: return std::string("committed");
                             case Encoding::lossy_webp: return std::string("lossy_webp");
                             case Encoding::lossless_webp: return std::string("lossless_webp");
                           }
                           return std::string();
                         });

// RGBA pixels of a committed fixture, opaque.
std::string opaque_pixels_of(const std::string& file) {
  const auto image = ocr::decode_image(ocr_fixture(file));
  std::string rgba;
  for (std::size_t i = 0; i < static_cast<std::size_t>(image->cols()) * image->rows(); ++i) {
    rgba.append(reinterpret_cast<const char*>(image->pixels()) + 3 * i, 3);
    rgba += '\xff';
  }
  return rgba;
}

TEST_F(RealOcrEngine, AnAnimatedWebpIsReadFromItsFirstFrame) {
  const std::vector<WebpFrame> frames{
      {.width = 1280, .height = 200, .rgba = opaque_pixels_of("band_zh.jpg"), .lossless = false},
      {.width = 1280, .height = 200, .rgba = opaque_pixels_of("band_en.jpg"), .lossless = false},
  };
  expect_lines_of(fixture_named("band_zh.jpg"), webp_animation(1280, 200, frames));
}

TEST(RealOcrEngineCreation, BytesThatAreNoImageCreateNoEngine) {
  TempDataDir data;
  data.write_config({{"ocr_model_dir", OSTRELO_OCR_MODEL_DIR}});
  LogCapture log;
  TestServer server(app::AppOptions{.ocr_runtime = OSTRELO_OCR_RUNTIME});
  const auto answer = post_image(server.port(), "GIF89a, not that any such image is here", 20s);
  EXPECT_EQ(answer.body,
            R"({"ok":false,"text":"","lines":[],"items":[],"error":"invalid image data"})");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("|ocr|"), std::string::npos) << line;
}

// The first request answers the creation's own failure, every later one "RapidOCR 不可用";
// the log has the creation's warning first.
void expect_failed_creation(const TestServer& server, const LogCapture& log, const std::string& error_prefix) {
  const Json first = post_image(server.port(), ocr_fixture("band_zh.jpg")).json();
  EXPECT_EQ(first["ok"], false);
  const std::string error = first["error"].is_string() ? first["error"].get<std::string>() : "";
  EXPECT_TRUE(error.starts_with(error_prefix)) << error;
  EXPECT_EQ(post_image(server.port(), ocr_fixture("band_zh.jpg"), 20s).json()["error"], "RapidOCR 不可用");
  const auto warnings = log.messages("WARNING");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front(), "RapidOCR 初始化失败（OCR 功能不可用）: " + error);
}

struct BrokenModelsCase {
  const char* name;
  // The files written into the models folder: "real" copies the real file of that name,
  // "real:NAME" the real file NAME, anything else is the file's bytes.
  std::map<std::string, std::string> files;
  std::string error;  // the start of the creation's error; MODELS stands for the folder
};

void PrintTo(const BrokenModelsCase& c, std::ostream* os) { *os << c.name; }

class BrokenModels : public ::testing::TestWithParam<BrokenModelsCase> {};

TEST_P(BrokenModels, FailTheCreationWithTheFileNamed) {
  TempDataDir data;
  const std::filesystem::path models = data.root() / "models";
  std::filesystem::create_directories(models);
  for (const auto& [name, bytes] : GetParam().files) {
    if (bytes.starts_with("real")) {
      const std::string source = bytes == "real" ? name : bytes.substr(5);
      std::filesystem::copy_file(std::filesystem::path(OSTRELO_OCR_MODEL_DIR) / source, models / name);
    } else {
      std::ofstream(models / name, std::ios::binary) << bytes;
    }
  }
  data.write_config({{"ocr_model_dir", models.string()}});
  LogCapture log;
  TestServer server(app::AppOptions{.ocr_runtime = OSTRELO_OCR_RUNTIME});
  std::string error = GetParam().error;
  error.replace(error.find("MODELS"), 6, models.string());
  expect_failed_creation(server, log, error);
}

const char* const kDetector = "ch_PP-OCRv4_det_infer.onnx";
const char* const kRecogniser = "ch_PP-OCRv4_rec_infer.onnx";
const char* const kDictionary = "ppocr_keys_v1.txt";

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenModels,
    ::testing::Values(
        BrokenModelsCase{"missing", {}, "OCR 模型文件缺失: MODELS/ch_PP-OCRv4_det_infer.onnx"},
        BrokenModelsCase{"damaged_detector",
                         {{kDetector, "not an ONNX graph"}},
                         "OCR 模型文件已损坏: MODELS/ch_PP-OCRv4_det_infer.onnx ("},
        BrokenModelsCase{"empty_recogniser",
                         {{kDetector, "real"}, {kRecogniser, ""}, {kDictionary, "real"}},
                         "OCR 模型文件已损坏: MODELS/ch_PP-OCRv4_rec_infer.onnx (空文件)"},
        // The detector's graph where the recogniser belongs: a model, but not one that
        // reads lines.
        BrokenModelsCase{"detector_as_recogniser",
                         {{kDetector, "real"}, {kRecogniser, std::string("real:") + kDetector}, {kDictionary, "real"}},
                         "OCR 模型文件已损坏: MODELS/ch_PP-OCRv4_rec_infer.onnx ("},
        BrokenModelsCase{"recogniser_as_detector",
                         {{kDetector, std::string("real:") + kRecogniser}, {kRecogniser, "real"}, {kDictionary, "real"}},
                         "OCR 模型文件已损坏: MODELS/ch_PP-OCRv4_det_infer.onnx ("},
        BrokenModelsCase{"dictionary_of_another_model",
                         {{kDetector, "real"}, {kRecogniser, "real"}, {kDictionary, "a\nb\nc\n"}},
                         "OCR 字典与识别模型不符: MODELS/ppocr_keys_v1.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BrokenRuntimeCase {
  const char* name;
  // The runtime library: a path, or these bytes written to a file of the runtime's name.
  std::string path;
  std::string bytes;
  std::string error;  // the start of the creation's error; RUNTIME stands for its path
};

void PrintTo(const BrokenRuntimeCase& c, std::ostream* os) { *os << c.name; }

class BrokenRuntime : public ::testing::TestWithParam<BrokenRuntimeCase> {};

TEST_P(BrokenRuntime, FailsTheCreationWithTheReason) {
  TempDataDir data;
  data.write_config({{"ocr_model_dir", OSTRELO_OCR_MODEL_DIR}});
  std::filesystem::path runtime = GetParam().path;
  if (runtime.empty()) {
    runtime = data.root() / "libonnxruntime.so.1";
    if (!GetParam().bytes.empty()) std::ofstream(runtime, std::ios::binary) << GetParam().bytes;
  }
  LogCapture log;
  TestServer server(app::AppOptions{.ocr_runtime = runtime});
  std::string error = GetParam().error;
  error.replace(error.find("RUNTIME"), 7, runtime.string());
  expect_failed_creation(server, log, error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenRuntime,
    ::testing::Values(BrokenRuntimeCase{"missing", "", "", "OCR 运行库无法加载: RUNTIME: "},
                      BrokenRuntimeCase{"damaged", "", std::string("\x7f" "ELF\2\1\1", 7) + std::string(200, 'x'),
                                        "OCR 运行库无法加载: RUNTIME: "},
                      BrokenRuntimeCase{"another_library", OSTRELO_FAKE_WHISPER, "",
                                        "OCR 运行库无法加载: RUNTIME: 不是 ONNX Runtime（没有 OrtGetApiBase）"},
                      BrokenRuntimeCase{"older_release", OSTRELO_OCR_OLD_RUNTIME, "",
                                        "OCR 运行库版本过旧: RUNTIME 为 ONNX Runtime 1.16.3，需要 1.30 或更新"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelo
