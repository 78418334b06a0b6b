/*
 * Holds whichever thread runs the large-body hook on a condition variable until `open()`. The
 * count rises before the wait, so a test can see a parse that is still held.
 */
#include "parse_gate.hpp"

#include <chrono>

#include "http/router.hpp"
#include "test_support.hpp"

namespace ostrelo::testing_support {

ParseGate::ParseGate() {
  http::set_large_body_hook([this] {
    ++held_;
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wakeups and lets a parse that arrives after `open()` pass at
    // once.
    opened_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  });
}

ParseGate::~ParseGate() {
  open();
  http::set_large_body_hook(nullptr);
}

bool ParseGate::holds_one() const { return eventually([this] { return held_ == 1; }); }

void ParseGate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

}  // namespace ostrelo::testing_support
