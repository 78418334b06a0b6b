// The process-wide OCR engine: a small pool of instances, since one instance must not run
// on two threads at once. Instances are created when first needed; a request waits for a
// free one without blocking the event loop.
//
// The first creation decides for the whole process: when it succeeds the pool is ready
// ("RapidOCR 引擎初始化完成"); when it fails the failure is logged
// ("RapidOCR 初始化失败（OCR 功能不可用）: {e}"), passed on to the request that tried, and every
// later request that needs an engine fails with "RapidOCR 不可用" until the process ends.
// Requests that find a free instance already created never touch the creation lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "ocr/engine.hpp"

namespace ostrelo::ocr {

namespace asio = boost::asio;

// The failure of requests that a stop kept from beginning.
inline constexpr const char* kStoppingText = "服务正在停止";

class EnginePool {
 public:
  // `instances` is the most instances that will exist (at least 1).
  EnginePool(EngineFactory factory, std::size_t instances);
  ~EnginePool();

  EnginePool(const EnginePool&) = delete;
  EnginePool& operator=(const EnginePool&) = delete;

  // Runs the engine on the image on the worker pool, with an instance of its own (created
  // first when the free one has none yet). Waits, without blocking the calling thread, while
  // every instance is busy. Rethrows the creation's or the engine's failure.
  asio::awaitable<Json> recognise(std::shared_ptr<const Image> image);

  // Where a request's image comes from: called on the worker pool; nothing when the
  // request holds no image (the engine is then neither created nor run).
  using ImageSource = std::function<std::shared_ptr<const Image>()>;
  struct Recognition {
    std::shared_ptr<const Image> image;  // nothing when the source gave none
    Json detections;
  };
  // As recognise, but the image is made by `source` with the instance already held, so
  // that no more decoded images exist at once than instances, however many requests
  // wait (a decoded frame may take over a hundred MB; its file, a few KB).
  asio::awaitable<Recognition> recognise_from(ImageSource source);

  // Instances created so far.
  std::size_t created() const;

  // From now on, work that has not begun does not begin: a request whose image is not yet
  // being made, or whose engine has not yet started on it, fails with kStoppingText. Work
  // under way ends as it would. For the service's stop, which waits for the worker pool.
  void stop();

 private:
  struct Shared;
  class Lease;

  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrelo::ocr
