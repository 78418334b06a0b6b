// Holds the parse of every large request body, on the worker pool, until the test opens
// the gate: for tests of what happens while a body is being parsed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ostrelo::testing_support {

class ParseGate {
 public:
  ParseGate();
  // Opens the gate and removes it. Destroy it only once the held requests have been
  // answered: the parse hook is not called any more then.
  ~ParseGate();
  ParseGate(const ParseGate&) = delete;
  ParseGate& operator=(const ParseGate&) = delete;

  // Whether one parse reaches the gate (within the time `eventually` gives).
  bool holds_one() const;
  // The parses that reached the gate so far.
  int held() const { return held_; }
  // Lets every held parse and every later one go on.
  void open();

 private:
  std::atomic<int> held_{0};
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace ostrelo::testing_support
