// Memory as the tests see it: the heap that the calling thread holds, watched through the
// address sanitizer's allocation hooks (so only in the sanitizer build, the one the suite
// runs in), the process's highest resident memory, and budgets of memory that grant or
// refuse as a test tells them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/json_parse.hpp"

namespace ostrelo::testing_support {

// The bytes that the calling thread holds on the heap while watched, counting from
// nothing, and their highest point. Allocations of other threads are not counted, and
// freeing a block allocated before the watch began counts as giving its bytes back.
class HeapWatch {
 public:
  // Whether the heap can be watched in this build; a test that needs it skips otherwise.
  static bool available();

  HeapWatch();
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  static std::int64_t held();
  static std::int64_t peak();
};

// How far the resident memory of this process rises at its highest from the watch's
// start on, read from /proc/self/status: the kernel's record of the highest is reset when
// the watch starts, where the kernel lets it be reset. A figure the file lacks throws
// std::runtime_error.
class ResidentPeakWatch {
 public:
  ResidentPeakWatch();

  // Whether the kernel reset its record; where it did not, the highest is the process's
  // own since it began, and the rise counts only what goes beyond it.
  bool was_reset() const { return reset_; }
  // The highest resident memory since the start, in bytes, beyond what it was then.
  std::uint64_t rise() const;

 private:
  bool reset_ = false;
  std::uint64_t start_ = 0;
};

// Grants everything and adds it up.
class CountingBudget final : public json_parse::MemoryBudget {
 public:
  Grant take(std::size_t bytes) override {
    taken += bytes;
    return Grant::granted;
  }
  std::size_t taken = 0;
};

// Gives up to a fixed number of bytes, then refuses as it was told.
class CappedBudget final : public json_parse::MemoryBudget {
 public:
  CappedBudget(std::size_t bytes, Grant refusal) : left_(bytes), refusal_(refusal) {}
  Grant take(std::size_t bytes) override {
    if (bytes > left_) return refusal_;
    left_ -= bytes;
    taken += bytes;
    return Grant::granted;
  }
  std::size_t taken = 0;

 private:
  std::size_t left_;
  Grant refusal_;
};

}  // namespace ostrelo::testing_support
