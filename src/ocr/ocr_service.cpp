#include "ocr/ocr_service.hpp"

#include <utility>

#include "core/async.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/number_setting.hpp"
#include "ocr/detections.hpp"
#include "ocr/image.hpp"
#include "ocr/onnx_runtime.hpp"
#include "ocr/ppocr_engine.hpp"
#include "platform/platform.hpp"

namespace ostrelo::ocr {
namespace {

// Images from this size on leave enough freed memory behind in the C library's arenas
// that it is handed back to the system after the request.
constexpr std::uint64_t kLargeImagePixels = 4'000'000;

// The frame in the text, after the memory its decoding takes is taken from `memory`.
std::shared_ptr<const Image> decode_frame(const std::string& image_base64, json_parse::MemoryBudget* memory) {
  const std::string bytes = base64::decode(image_base64);
  const std::optional<DecodeCost> cost = decode_cost(bytes);
  if (!cost || !decodable(*cost)) return nullptr;
  if (memory != nullptr) json_parse::take_memory(*memory, cost->peak_bytes);
  return decode_image(bytes, *cost);
}

EngineFactory runtime_engine_factory(std::filesystem::path runtime, std::filesystem::path model_dir,
                                     int threads) {
  return [runtime = std::move(runtime), model_dir = std::move(model_dir), threads] {
    return std::make_unique<PpOcrEngine>(onnx::Runtime::load(runtime), model_dir,
                                         onnx::SessionSettings{.threads = threads});
  };
}

template <typename Number>
Number whole_setting(const Config& config, const char* key, Number fallback, Number most) {
  return static_cast<Number>(whole_number_setting(config, key, fallback, 1, most));
}

}  // namespace

OcrSettings ocr_settings(const Config& config) {
  const std::filesystem::path beside = platform::executable_path().parent_path();
  OcrSettings settings;
  settings.runtime = beside / platform::path_from_utf8(onnx::runtime_file_name(platform::current_os()));
  const Json model_dir = config.get("ocr_model_dir", "");
  settings.model_dir = model_dir.is_string() && !model_dir.get_ref<const std::string&>().empty()
                           ? platform::path_from_utf8(model_dir.get<std::string>())
                           : beside / "ocr-models";
  settings.engines = whole_setting(config, "ocr_engines", kDefaultEngines, kMostEngines);
  settings.threads = whole_setting(config, "ocr_threads", kDefaultThreads, kMostThreads);
  return settings;
}

OcrService::OcrService(OcrSettings settings)
    : pool_(settings.engine_factory
                ? std::move(settings.engine_factory)
                : runtime_engine_factory(settings.runtime, settings.model_dir, settings.threads),
            settings.engines) {}

asio::awaitable<OcrResponse> OcrService::ocr_image(std::string image_base64, json_parse::MemoryBudget* memory) {
  try {
    // Decoded with an engine instance held: a request waiting for one holds only its text.
    auto decode = [text = std::move(image_base64), memory] { return decode_frame(text, memory); };
    EnginePool::Recognition done = co_await pool_.recognise_from(std::move(decode));
    if (!done.image) co_return OcrResponse::failure(std::string(kInvalidImage));
    const int rows = done.image->rows();
    const bool large = static_cast<std::uint64_t>(done.image->cols()) * done.image->rows() >= kLargeImagePixels;
    done.image.reset();
    if (large) release_free_memory_soon();
    co_return response_from_detections(done.detections, rows);
  } catch (const json_parse::MemoryRefused& refused) {
    if (refused.too_large()) co_return OcrResponse::failure(std::string(kInvalidImage));
    log::get("ocr")->warn("OCR 失败: {}", kBusyText);
    co_return OcrResponse::failure(kBusyText);
  } catch (const std::exception& failure) {
    log::get("ocr")->warn("OCR 失败: {}", failure.what());
    co_return OcrResponse::failure(failure.what());
  }
}

}  // namespace ostrelo::ocr
