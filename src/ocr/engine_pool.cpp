#include "ocr/engine_pool.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/log.hpp"

namespace ostrelo::ocr {

namespace {

enum class Creation { pending, ready, failed };

}  // namespace

struct EnginePool::Shared {
  struct Slot {
    std::unique_ptr<Engine> engine;  // touched only by the holder of the slot
    bool retired = false;            // its creation failed: the slot is not used again
  };

  Shared(EngineFactory make, std::size_t instances)
      : factory(std::move(make)), slots(instances), permits(worker_pool().get_executor(), instances) {
    // Slot 0 on top: one request after another keeps using the first instance, and a
    // second one is created only when two requests overlap.
    for (std::size_t i = instances; i > 0; --i) {
      free.push_back(i - 1);
      permits.try_send(boost::system::error_code{});
    }
  }

  // The engine of a slot, created first when the slot has none. Runs on a worker thread.
  Engine& engine_in(std::size_t index) {
    Slot& slot = slots[index];
    if (!slot.engine) slot.engine = create(slot);
    return *slot.engine;
  }

  // The first creation takes the lock and sets the state for good; further instances are
  // created without it once the first one exists.
  std::unique_ptr<Engine> create(Slot& slot) {
    if (creation == Creation::ready) return create_another(slot);
    if (creation == Creation::failed) throw std::runtime_error("RapidOCR 不可用");
    std::unique_lock lock(creation_mutex);
    if (creation == Creation::failed) throw std::runtime_error("RapidOCR 不可用");
    if (creation == Creation::ready) {
      lock.unlock();
      return create_another(slot);
    }
    try {
      std::unique_ptr<Engine> engine = make_engine();
      creation = Creation::ready;
      log->info("RapidOCR 引擎初始化完成");
      return engine;
    } catch (const std::exception& failure) {
      creation = Creation::failed;
      log->warn("RapidOCR 初始化失败（OCR 功能不可用）: {}", failure.what());
      throw;
    }
  }

  // A further instance. When it cannot be created the slot is retired, so that the pool
  // goes on with the instances it has instead of trying again at every request.
  std::unique_ptr<Engine> create_another(Slot& slot) {
    try {
      return make_engine();
    } catch (const std::exception& failure) {
      slot.retired = true;
      log->warn("OCR 引擎实例创建失败，并发实例数减为 {}: {}", --usable, failure.what());
      throw;
    }
  }

  std::unique_ptr<Engine> make_engine() {
    std::unique_ptr<Engine> engine = factory();
    if (!engine) throw std::runtime_error("the OCR engine factory gave no engine");
    ++created;
    return engine;
  }

  void refuse_when_stopping() const {
    if (stopping) throw std::runtime_error(kStoppingText);
  }

  EngineFactory factory;
  std::vector<Slot> slots;
  std::mutex free_mutex;
  std::vector<std::size_t> free;  // guarded by free_mutex; the top is used next
  // One message per free slot: a request takes one before it takes a slot, and waits here
  // without blocking its thread while there is none.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> permits;
  std::mutex creation_mutex;
  std::atomic<Creation> creation = Creation::pending;
  std::atomic<std::size_t> created = 0;
  std::atomic<std::size_t> usable = slots.size();
  std::atomic<bool> stopping = false;
  log::Logger log = log::get("ocr");
};

// One slot held by one request; handed back when the lease ends.
class EnginePool::Lease {
 public:
  Lease(std::shared_ptr<Shared> shared, std::size_t slot) : shared_(std::move(shared)), slot_(slot) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (shared_->slots[slot_].retired) return;
    {
      std::lock_guard lock(shared_->free_mutex);
      shared_->free.push_back(slot_);
    }
    shared_->permits.try_send(boost::system::error_code{});
  }

  std::size_t slot() const { return slot_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t slot_;
};

EnginePool::EnginePool(EngineFactory factory, std::size_t instances)
    : shared_(std::make_shared<Shared>(std::move(factory), std::max<std::size_t>(1, instances))) {}

EnginePool::~EnginePool() = default;

asio::awaitable<Json> EnginePool::recognise(std::shared_ptr<const Image> image) {
  ImageSource source = [image = std::move(image)] { return image; };
  Recognition done = co_await recognise_from(std::move(source));
  co_return std::move(done.detections);
}

asio::awaitable<EnginePool::Recognition> EnginePool::recognise_from(ImageSource source) {
  co_await shared_->permits.async_receive(asio::use_awaitable);
  std::size_t slot = 0;
  {
    std::lock_guard lock(shared_->free_mutex);
    slot = shared_->free.back();
    shared_->free.pop_back();
  }
  const Lease lease(shared_, slot);
  // The work holds the pool's state and the source itself, so that it stays valid even
  // if the request is abandoned while the engine runs.
  auto work = [shared = shared_, slot, source = std::move(source)] {
    shared->refuse_when_stopping();
    Recognition done{source(), nullptr};
    if (done.image) {
      shared->refuse_when_stopping();
      done.detections = shared->engine_in(slot).recognise(*done.image);
    }
    return done;
  };
  co_return co_await run_blocking(std::move(work));
}

std::size_t EnginePool::created() const { return shared_->created; }

void EnginePool::stop() { shared_->stopping = true; }

}  // namespace ostrelo::ocr
