/*
 * Carries an OCR request from base64 text to the finished answer, and loads the OpenCV module when
 * something first needs it. ocr_image decodes on the worker pool, passes the image to the engine
 * pool and then converts the detections; a std::exception thrown on that path becomes a failed
 * OcrResponse. Decoding and the default engine factory both go through backend_in, so they share
 * one loaded module per path.
 */
#include "ocr/ocr_service.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <stdexcept>

#include "core/async.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "ocr/detections.hpp"
#include "ocr/image_size.hpp"
#include "platform/platform.hpp"
#include "platform/shared_library.hpp"

namespace ostrelo::ocr {
namespace {

// The module's backend, loaded at first use and kept until the process ends.
const Backend& backend_in(const std::filesystem::path& module) {
  static std::mutex mutex;
  // The map is deliberately never deleted, so its entries are not destroyed while static objects
  // are torn down at exit.
  static std::map<std::filesystem::path, std::pair<platform::SharedLibrary, const Backend*>>* loaded =
      new std::map<std::filesystem::path, std::pair<platform::SharedLibrary, const Backend*>>();
  // Held during loading as well, so two simultaneous first requests cannot both load the module. A
  // failed attempt stores nothing, and the next call tries again.
  std::lock_guard lock(mutex);
  if (const auto found = loaded->find(module); found != loaded->end()) return *found->second.second;
  std::optional<platform::SharedLibrary> library;
  try {
    library.emplace(platform::SharedLibrary::open(module));
  } catch (const std::exception& failure) {
    throw std::runtime_error("OCR 模块无法加载: " + platform::path_to_utf8(module) + ": " +
                             failure.what());
  }
  const auto entry = reinterpret_cast<BackendEntry>(library->function(kBackendEntryName));
  if (entry == nullptr) {
    throw std::runtime_error("OCR 模块无法加载: " + platform::path_to_utf8(module) + ": no " +
                             kBackendEntryName);
  }
  const Backend* backend = entry();
  loaded->emplace(module, std::make_pair(std::move(*library), backend));
  return *backend;
}

std::shared_ptr<const Image> decode_image(const std::filesystem::path& module,
                                          const std::string& image_base64) {
  const std::string bytes = base64::decode(image_base64);
  const auto size = declared_image_size(bytes);
  // Checked before the module is touched: an unknown format or an oversized picture neither loads
  // the module nor reaches its decoder.
  if (!size || !decodable_size(*size)) return nullptr;
  return backend_in(module).decode(bytes);
}

EngineFactory module_engine_factory(std::filesystem::path module, std::filesystem::path model_dir) {
  // The factory runs later, when the pool needs an engine, so it owns its copies of both paths.
  return [module = std::move(module), model_dir = std::move(model_dir)] {
    return backend_in(module).create_engine(model_dir);
  };
}

std::size_t engines_setting(const Config& config) {
  const Json value = config.get("ocr_engines", kDefaultEngines);
  // The type is tested first, so 2.0 or "2" gives the default. A number out of range also gives
  // the default and is not clamped to the nearest limit.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
      value.get<std::int64_t>() > static_cast<std::int64_t>(kMostEngines)) {
    return kDefaultEngines;
  }
  return value.get<std::size_t>();
}

}  // namespace

OcrSettings ocr_settings(const Config& config) {
  const std::filesystem::path beside = platform::executable_path().parent_path();
  OcrSettings settings;
  settings.module = beside / platform::module_file_name("ostrelo_ocr");
  const Json model_dir = config.get("ocr_model_dir", "");
  settings.model_dir = model_dir.is_string() && !model_dir.get_ref<const std::string&>().empty()
                           ? platform::path_from_utf8(model_dir.get<std::string>())
                           : beside / "ocr-models";
  settings.engines = engines_setting(config);
  return settings;
}

OcrService::OcrService(OcrSettings settings)
    : module_(settings.module),
      pool_(settings.engine_factory ? std::move(settings.engine_factory)
                                    : module_engine_factory(settings.module, settings.model_dir),
            settings.engines) {}

asio::awaitable<OcrResponse> OcrService::ocr_image(std::string image_base64) {
  try {
    auto decode = [module = module_, text = std::move(image_base64)] {
      return decode_image(module, text);
    };
    const std::shared_ptr<const Image> image = co_await run_blocking(std::move(decode));
    if (!image) co_return OcrResponse::failure(std::string(kInvalidImage));
    const Json detections = co_await pool_.recognise(image);
    // The image is still needed here for its row count, which is why the pool was given a shared
    // pointer and not sole ownership.
    co_return response_from_detections(detections, image->rows());
  } catch (const std::exception& failure) {
    log::get("ocr")->warn("OCR 失败: {}", failure.what());
    co_return OcrResponse::failure(failure.what());
  }
}

}  // namespace ostrelo::ocr
