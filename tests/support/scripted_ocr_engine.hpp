// OCR engine instances that answer prepared detections instead of running a model, and
// record how they were created and used.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ocr/engine.hpp"

namespace ostrelo::testing_support {

class ScriptedOcrEngines {
 public:
  // Every instance answers `detections` (JSON-shaped, as Engine::recognise gives them).
  explicit ScriptedOcrEngines(Json detections = Json::array());

  // What every instance answers from now on.
  void answer(Json detections);
  // Creates instances of this script; the script must outlive them.
  ocr::EngineFactory factory();

  // Creations from the given count on (0: every one) throw std::runtime_error(text).
  void fail_creation(std::string text, int from_creation = 0);
  // While held, recognition waits until release() (at most `deadline`, then it fails), so
  // that tests can keep several requests in flight.
  void hold(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  void release();

  int creations() const;        // attempts, failed ones included
  int recognitions() const;     // calls of recognise, finished or not
  int running() const;          // recognitions in progress now
  int most_running() const;     // the most that were in progress at once
  std::vector<int> instances_used() const;  // the instance of each call, in order
  std::vector<int> image_rows() const;      // the height of each image, in order

 private:
  class Instance;

  Json recognise(int instance, const ocr::Image& image);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  Json detections_;
  std::optional<std::string> creation_failure_;
  int fail_from_ = 0;
  bool held_ = false;
  std::chrono::milliseconds hold_deadline_{0};
  int creations_ = 0;
  int running_ = 0;
  int most_running_ = 0;
  std::vector<int> instances_used_;
  std::vector<int> image_rows_;
};

}  // namespace ostrelo::testing_support
