#include "memory_watch.hpp"

#include <algorithm>
#include <stdexcept>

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
  if (watching) held_bytes -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
}
#endif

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

}  // namespace ostrelo::testing_support
