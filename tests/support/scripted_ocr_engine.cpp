/*
 * Gives out OCR engines that share one script: factory() numbers each new instance, and every
 * instance passes its calls to ScriptedOcrEngines::recognise(), which records them and returns the
 * prepared detections. One mutex guards all of this state, because tests read and change it while
 * engines run on other threads.
 */
#include "scripted_ocr_engine.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrelo::testing_support {

class ScriptedOcrEngines::Instance final : public ocr::Engine {
 public:
  Instance(ScriptedOcrEngines& script, int id) : script_(script), id_(id) {}
  Json recognise(const ocr::Image& image) override { return script_.recognise(id_, image); }

 private:
  ScriptedOcrEngines& script_;
  int id_;
};

ScriptedOcrEngines::ScriptedOcrEngines(Json detections) : detections_(std::move(detections)) {}

ocr::EngineFactory ScriptedOcrEngines::factory() {
  return [this]() -> std::unique_ptr<ocr::Engine> {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so a failed attempt uses up a number too. With
    // from_creation 2, creations 0 and 1 succeed and every later one throws.
    const int id = creations_++;
    if (creation_failure_ && id >= fail_from_) throw std::runtime_error(*creation_failure_);
    return std::make_unique<Instance>(*this, id);
  };
}

void ScriptedOcrEngines::answer(Json detections) {
  std::lock_guard lock(mutex_);
  detections_ = std::move(detections);
}

void ScriptedOcrEngines::fail_creation(std::string text, int from_creation) {
  std::lock_guard lock(mutex_);
  creation_failure_ = std::move(text);
  fail_from_ = from_creation;
}

void ScriptedOcrEngines::hold(std::chrono::milliseconds deadline) {
  std::lock_guard lock(mutex_);
  held_ = true;
  hold_deadline_ = deadline;
}

void ScriptedOcrEngines::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Wakes all waiting calls, after the lock is dropped so that they need not wait for it again.
  released_.notify_all();
}

// The call is recorded before it waits, so tests can see held calls in running() and
// recognitions().
Json ScriptedOcrEngines::recognise(int instance, const ocr::Image& image) {
  std::unique_lock lock(mutex_);
  instances_used_.push_back(instance);
  image_rows_.push_back(image.rows());
  ++running_;
  most_running_ = std::max(most_running_, running_);
  // Waiting gives up the mutex, which lets further calls in and most_running_ rise above 1. When
  // nothing is held the mutex is kept throughout and calls run one by one.
  const bool released = released_.wait_for(lock, hold_deadline_, [this] { return !held_; });
  --running_;
  if (!released) throw std::runtime_error("the scripted OCR engine was held past its deadline");
  // Read after the wait, so an answer() given during a hold applies to the held calls.
  return detections_;
}

int ScriptedOcrEngines::creations() const {
  std::lock_guard lock(mutex_);
  return creations_;
}

int ScriptedOcrEngines::recognitions() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(instances_used_.size());
}

int ScriptedOcrEngines::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

int ScriptedOcrEngines::most_running() const {
  std::lock_guard lock(mutex_);
  return most_running_;
}

std::vector<int> ScriptedOcrEngines::instances_used() const {
  std::lock_guard lock(mutex_);
  return instances_used_;
}

std::vector<int> ScriptedOcrEngines::image_rows() const {
  std::lock_guard lock(mutex_);
  return image_rows_;
}

}  // namespace ostrelo::testing_support
