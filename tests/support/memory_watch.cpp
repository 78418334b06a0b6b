/*
 * Measures memory in two ways. In the address sanitizer build, hooks that run on allocation and
 * free keep a running total and its peak in counters of the calling thread; a HeapWatch zeroes
 * them when it starts and stops the counting when it ends, and the last figures stay readable.
 * Resident memory comes from the kernel instead: ResidentPeakWatch asks for the record to be
 * reset, notes its value and later reports the difference.
 */
#include "memory_watch.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#endif

namespace ostrelo::testing_support {
namespace {

thread_local bool watching = false;
thread_local std::int64_t held_bytes = 0;
thread_local std::int64_t peak_bytes = 0;

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t bytes) {
  if (!watching) return;
  held_bytes += static_cast<std::int64_t>(bytes);
  peak_bytes = std::max(peak_bytes, held_bytes);
}

void on_free(const volatile void* pointer) {
  // The hook is given no size, so the sanitizer is asked. The total may drop below zero, hence the
  // signed counters.
  if (watching) held_bytes -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
}
#endif

// The highest resident memory of the process, in bytes, as /proc/self/status tells it.
std::uint64_t peak_resident_bytes() {
  constexpr std::string_view kField = "VmHWM:";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The figure is in kB: "VmHWM:    2048 kB" gives 2048 * 1024 = 2097152, as stoull skips the
    // blanks and stops at the unit.
    if (line.starts_with(kField)) return std::stoull(line.substr(kField.size())) * 1024;
  }
  throw std::runtime_error("/proc/self/status tells no highest resident memory");
}

}  // namespace

bool HeapWatch::available() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

HeapWatch::HeapWatch() {
#if defined(__SANITIZE_ADDRESS__)
  // Installed once per process: a second pair of hooks would count each block twice.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
  if (!installed) throw std::runtime_error("the allocation hooks cannot be installed");
#else
  throw std::logic_error("the heap is watched through the address sanitizer");
#endif
  held_bytes = 0;
  peak_bytes = 0;
  watching = true;
}

HeapWatch::~HeapWatch() { watching = false; }

std::int64_t HeapWatch::held() { return held_bytes; }
std::int64_t HeapWatch::peak() { return peak_bytes; }

ResidentPeakWatch::ResidentPeakWatch() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.close();
  // Tested after the close, since the buffered write reaches the kernel only then.
  reset_ = static_cast<bool>(clear_refs);
  start_ = peak_resident_bytes();
}

std::uint64_t ResidentPeakWatch::rise() const {
  const std::uint64_t peak = peak_resident_bytes();
  // The smaller value is taken off so that a peak below the start gives 0 and does not wrap.
  return peak - std::min(peak, start_);
}

}  // namespace ostrelo::testing_support
