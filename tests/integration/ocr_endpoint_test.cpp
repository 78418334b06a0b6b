/*
 * Tests the OCR endpoint from the request body to the JSON answer, with real image decoding and
 * scripted recognition. The scripted engines record how many were created, which instances ran and
 * how many rows the images had, and can be held in the middle of recognition. Tests use this to
 * prove the order of the steps: an image that is refused must not lead to an engine being created.
 * Script the engines before the first request; tests that need a held engine call `hold()`, wait
 * for `running()` to reach the expected count, and then call `release()`.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/json_text.hpp"
#include "memory_watch.hpp"
#include "ocr_test_images.hpp"
#include "scripted_ocr_engine.hpp"
#include "test_support.hpp"
#include "webp_lossless_writer.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Shared by the images turned away before recognition, whatever the cause. These refusals leave no
// line in the OCR log.
constexpr const char* kInvalidImageAnswer =
    R"({"ok":false,"text":"","lines":[],"items":[],"error":"invalid image data"})";

// `json_text::quoted` supplies the quotation marks and the escaping, which is why the text around
// it has none.
std::string failure_answer(const std::string& error) {
  return R"({"ok":false,"text":"","lines":[],"items":[],"error":)" + json_text::quoted(error) + "}";
}

// The endpoint over the real decoder, with scripted engine instances.
class OcrEndpoint : public ::testing::Test {
 protected:
  // The server is declared last and so destroyed first, while the engines, the log capture and the
  // data folder still exist.
  TempDataDir data;
  LogCapture log;
  ScriptedOcrEngines engines;
  std::unique_ptr<TestServer> server;

  // Not done in a constructor, so that a test can script the engines first or build the server
  // itself with other options.
  void serve() {
    server = std::make_unique<TestServer>(
        app::AppOptions{.ocr_engine_factory = engines.factory()});
  }
  HttpAnswer post(const std::string& body) const {
    return http_request(server->port(), "POST", "/api/v1/ocr", body, {}, 20s);
  }
  // Picks lines of any level by the `|ocr|` mark, so an empty result means that nothing at all was
  // logged there.
  std::vector<std::string> ocr_log() const {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      if (line.find("|ocr|") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

// A score of 0.3 is dropped and 0.55 kept, yet a score of 0 or none at all is also kept, as 0.0.
// Blank text goes, including the ideographic space, as do entries without text. The score `"0.8"`
// is read as a number, and an unreadable box gives zeros. For the valid box in a picture of 200
// rows, `cy` is (100 + 140) / 2 / 200 = 0.6 and `h` is 40 / 200 = 0.2.
TEST_F(OcrEndpoint, DetectionsBecomeTheAnswerByTheRules) {
  const Json box = Json::parse("[[10, 100], [90, 100], [90, 140], [10, 140]]");
  engines.answer(Json::array({
      Json::array({box, "below the floor", 0.3}),
      Json::array({box, "floor", 0.55}),
      Json::array({box, "high", 0.9}),
      Json::array({box, "zero", 0}),
      Json::array({box, "none"}),
      Json::array({box, " \u3000 ", 0.9}),
      Json::array({box}),
      Json::array(),
      Json::array({"no box", "unreadable", "0.8"}),
  }));
  serve();
  const auto answer = post(ocr_request_body(ocr_fixture("no_text.jpg")));  // 200 rows
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.body,
            R"({"ok":true,"text":"floor high zero none unreadable",)"
            R"("lines":["floor","high","zero","none","unreadable"],"items":[)"
            R"({"text":"floor","score":0.55,"cy":0.6,"h":0.2},)"
            R"({"text":"high","score":0.9,"cy":0.6,"h":0.2},)"
            R"({"text":"zero","score":0.0,"cy":0.6,"h":0.2},)"
            R"({"text":"none","score":0.0,"cy":0.6,"h":0.2},)"
            R"({"text":"unreadable","score":0.8,"cy":0.0,"h":0.0}],"error":null})");
  EXPECT_EQ(engines.image_rows(), std::vector<int>{200});
}

// No detections are scripted here. Finding nothing is a success with an empty text, unlike a
// refused image, which has `ok` false.
TEST_F(OcrEndpoint, ImageWithoutTextIsTheEmptySuccess) {
  serve();
  EXPECT_EQ(post(ocr_request_body(ocr_fixture("no_text.jpg"))).body,
            R"({"ok":true,"text":"","lines":[],"items":[],"error":null})");
}

TEST_F(OcrEndpoint, Base64BrokenOverLinesDecodes) {
  serve();
  const auto answer = post(ocr_request_body(ocr_fixture("band_zh.jpg"), 76));
  EXPECT_EQ(answer.json()["ok"], true);
  EXPECT_EQ(engines.image_rows(), std::vector<int>{200});
}

TEST_F(OcrEndpoint, AWebpFrameGrabReachesTheEngine) {
  serve();
  EXPECT_EQ(post(ocr_request_body(webp_of_fixture("frame.jpg", false))).json()["ok"], true);
  EXPECT_EQ(engines.image_rows(), std::vector<int>{720});
}

// 8000 x 5000 is exactly 40,000,000 pixels, so the limit itself is still allowed. One row more, as
// in the refused cases below, is over it.
TEST_F(OcrEndpoint, FortyMegapixelsAreStillDecoded) {
  serve();
  EXPECT_EQ(post(ocr_request_body(black_png(8000, 5000))).json()["ok"], true);
  EXPECT_EQ(engines.image_rows(), std::vector<int>{5000});
}

// `logged` separates the failures that leave a warning from the silent refusals.
struct RefusedCase {
  const char* name;
  std::string body;
  std::string answer;
  bool logged;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedImage : public OcrEndpoint, public ::testing::WithParamInterface<RefusedCase> {};

// The zero creations show that the image was judged before an engine was asked for. The expected
// warning is built from the error text of the answer, so log and answer cannot drift apart.
TEST_P(RefusedImage, AnswersOkFalseWithoutCreatingTheEngine) {
  serve();
  const auto answer = post(GetParam().body);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, GetParam().answer);
  EXPECT_EQ(engines.creations(), 0);
  if (GetParam().logged) {
    const std::string error = Json::parse(GetParam().answer)["error"];
    EXPECT_EQ(log.messages("WARNING"), std::vector<std::string>{"OCR 失败: " + error});
  } else {
    EXPECT_TRUE(ocr_log().empty());
  }
}

// The last case differs from the rest: `aGVsbG8` has seven characters where base64 needs a
// multiple of four, and this failure keeps its own text and is logged. The others fail as images
// and share one silent answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedImage,
    ::testing::Values(
        RefusedCase{"bytes_that_are_no_image", ocr_request_body("hello, this is no image"),
                    kInvalidImageAnswer, false},
        RefusedCase{"empty_text", R"({"image_base64":""})", kInvalidImageAnswer, false},
        // A small file declaring 8000 x 5001 pixels: decoding would take 120 MB.
        RefusedCase{"more_than_forty_megapixels", ocr_request_body(black_png(8000, 5001)),
                    kInvalidImageAnswer, false},
        RefusedCase{"webp_of_more_than_forty_megapixels", ocr_request_body(black_webp(8000, 5001)),
                    kInvalidImageAnswer, false},
        RefusedCase{"webp_cut_short", ocr_request_body(webp_of_fixture("band_en.jpg", false).substr(0, 2000)),
                    kInvalidImageAnswer, false},
        RefusedCase{"base64_without_its_padding", R"({"image_base64":"aGVsbG8"})",
                    failure_answer("Incorrect padding"), true}),
    [](const auto& info) { return std::string(info.param.name); });

// Files of a few hundred KB that decoded to frames far beyond what 40 megapixels
// promise, or that kept the decoder busy for minutes: refused before decoding.
TEST_F(OcrEndpoint, CostlyFramesAreRefusedWithoutTheirMemoryOrTime) {
  // 6000 x 6000 is 36 million pixels, below the pixel limit. This file and the Radiance one must
  // therefore be refused for another reason than their pixel count.
  const std::string sixteen_bit_interlaced = zero_png(6000, 6000, 16, 6, true);
  const std::string radiance_header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 6000 +X 6000\n";
  const std::string scans = jpeg_with_scans(100'000);
  const std::string empty_blocks = png_with_empty_blocks(100'000);
  // A lossless WebP whose 65536 groups of prefix codes would take 774 MB of tables.
  const std::string prefix_code_groups = webp_naming_groups(1024, 1024, 2, groups_counting_up(65536));
  serve();
  // Starts after the test files are built and the server is up, so their memory is not counted as
  // a rise.
  const ResidentPeakWatch resident;
  for (const std::string* image : {&sixteen_bit_interlaced, &radiance_header, &scans, &empty_blocks,
                                   &prefix_code_groups}) {
    EXPECT_EQ(post(ocr_request_body(*image)).body, kInvalidImageAnswer);
  }
  // One bound for the five requests together. A single 36-megapixel frame decoded to three bytes
  // per pixel would take 108 MB and break it.
  EXPECT_LT(resident.rise(), 100'000'000u);
  EXPECT_EQ(engines.creations(), 0);
  EXPECT_TRUE(ocr_log().empty());
}

// What decoding takes is held from the service's memory budget while the request lives:
// a second large frame while the first is in recognition finds too little left.
TEST_F(OcrEndpoint, FramesDecodedAtOnceShareTheMemoryBudget) {
  http::ServerOptions options;
  // Of 200 MB the first frame takes about 144, leaving some 56: too little for a second large
  // frame, enough for the small one.
  options.max_pending_body_bytes = 200'000'000;
  server = std::make_unique<TestServer>(app::AppOptions{.ocr_engine_factory = engines.factory()}, options);
  const std::string large = ocr_request_body(black_png(6000, 6000));  // about 144 MB to decode
  // Keeps the first request inside recognition, and with it the memory it holds. Waiting for
  // `running()` makes sure that memory is taken before the second request arrives.
  engines.hold();
  auto first = std::async(std::launch::async, [&] { return post(large); });
  ASSERT_TRUE(eventually([&] { return engines.running() == 1; }));
  EXPECT_EQ(post(large).body, failure_answer("Server busy, try again later"));
  // A small frame still fits beside it.
  auto small = std::async(std::launch::async, [&] { return post(ocr_request_body(ocr_fixture("band_en.jpg"))); });
  ASSERT_TRUE(eventually([&] { return engines.running() == 2; }));
  engines.release();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(small.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get().json()["ok"], true);
  EXPECT_EQ(small.get().json()["ok"], true);
  // Once answered, its memory is free again.
  EXPECT_EQ(post(large).json()["ok"], true);
}

// The first request reports why creation failed; the next gets the short unavailable text, and the
// count of one shows that creation is not tried again. The log has three warnings: one from the
// creation itself and one for each of the two failed requests. The request without an image adds
// none.
TEST_F(OcrEndpoint, FailedCreationAnswersItsTextOnceThenUnavailable) {
  engines.fail_creation("OCR 模型文件缺失: ocr-models/det.onnx");
  serve();
  const std::string band = ocr_request_body(ocr_fixture("band_en.jpg"));
  EXPECT_EQ(post(band).body, failure_answer("OCR 模型文件缺失: ocr-models/det.onnx"));
  EXPECT_EQ(post(band).body, failure_answer("RapidOCR 不可用"));
  // Bytes that are no image never reach the engine, whatever its state.
  EXPECT_EQ(post(ocr_request_body("no image")).body, kInvalidImageAnswer);
  EXPECT_EQ(engines.creations(), 1);
  EXPECT_EQ(log.messages("WARNING"),
            (std::vector<std::string>{
                "RapidOCR 初始化失败（OCR 功能不可用）: OCR 模型文件缺失: ocr-models/det.onnx",
                "OCR 失败: OCR 模型文件缺失: ocr-models/det.onnx",
                "OCR 失败: RapidOCR 不可用",
            }));
}

TEST_F(OcrEndpoint, TwoRequestsRunOnTwoInstancesWhileTheServiceKeepsAnswering) {
  serve();
  engines.hold();
  const std::string band = ocr_request_body(ocr_fixture("band_zh.jpg"));
  auto first = std::async(std::launch::async, [&] { return post(band); });
  auto second = std::async(std::launch::async, [&] { return post(band); });
  // Both requests are in recognition at the same moment, which a single shared instance could not
  // show.
  ASSERT_TRUE(eventually([&] { return engines.running() == 2; }));

  // Sent while both engines are held: an answer here means that recognition does not block the
  // event loop.
  const auto health = http_request(server->port(), "GET", "/health", {}, {}, 5s);
  EXPECT_EQ(health.status, 200u);

  engines.release();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get().json()["ok"], true);
  EXPECT_EQ(second.get().json()["ok"], true);
  EXPECT_EQ(engines.creations(), 2);
  const auto used = engines.instances_used();
  // Which request gets which instance is open, so the numbers are compared as a set.
  EXPECT_EQ(std::set<int>(used.begin(), used.end()), (std::set<int>{0, 1}));
}

// The first body has valid base64 under another name, the second the right name with a number.
// Both fail the body's model, so the answer is a 422 and not the 200 with `ok` false that a bad
// image gets.
TEST_F(OcrEndpoint, BodyWithoutImageIsRefusedBeforeTheHandler) {
  serve();
  EXPECT_EQ(post(R"({"image":"aGVsbG8="})").status, 422u);
  EXPECT_EQ(post(R"({"image_base64":42})").status, 422u);
  EXPECT_EQ(engines.creations(), 0);
}

}  // namespace
}  // namespace ostrelo
