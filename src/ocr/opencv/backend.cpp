// The module's entry: image decoding and engine creation over OpenCV.
#include <climits>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "ocr/engine.hpp"
#include "ocr/opencv/ppocr_engine.hpp"

#if defined(_WIN32)
#define OSTRELO_OCR_EXPORT extern "C" __declspec(dllexport)
#else
#define OSTRELO_OCR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace ostrelo::ocr {
namespace {

class OpenCvBackend final : public Backend {
 public:
  std::unique_ptr<Image> decode(std::string_view bytes) const override {
    // Matrix columns are counted in int, so a longer input would overflow the cast below.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // The matrix borrows the caller's bytes; the cast is there because its constructor takes a
    // non-const pointer.
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1,
                          const_cast<char*>(bytes.data()));
    // Grey images come out as three-channel BGR too, which the engine's three-channel input needs.
    cv::Mat image = cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (image.empty()) return nullptr;
    return std::make_unique<MatImage>(std::move(image));
  }

  std::unique_ptr<Engine> create_engine(const std::filesystem::path& model_dir) const override {
    return std::make_unique<PpOcrEngine>(model_dir);
  }
};

}  // namespace
}  // namespace ostrelo::ocr

// The instance is built on the first call and stays the module's: callers must not delete it.
OSTRELO_OCR_EXPORT const ostrelo::ocr::Backend* ostrelo_ocr_backend() {
  static const ostrelo::ocr::OpenCvBackend backend;
  return &backend;
}
