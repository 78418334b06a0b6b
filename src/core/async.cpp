/*
 * Provides the shared worker pool and pauses that suspend a coroutine instead of its thread.
 * Worker jobs lower their thread's priority once per thread. Waiters parks each coroutine on a
 * timer set to the furthest possible time and wakes it by cancelling that timer.
 */
#include "core/async.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>

#include "platform/platform.hpp"

namespace ostrelo {

asio::thread_pool& worker_pool() {
  // Never destroyed: a job still running when the process ends must not hold up its exit.
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

void mark_worker_thread() noexcept {
  thread_local bool marked = false;
  if (marked) return;
  marked = true;
  platform::lower_current_thread_priority();
}

void release_free_memory_soon() {
  static std::atomic<bool> scheduled{false};
  if (scheduled.exchange(true)) return;
  asio::post(worker_pool(), [] {
    mark_worker_thread();
    // Cleared before the release, so a call made while it runs schedules another job instead of
    // being dropped.
    scheduled = false;
    platform::release_free_memory();
  });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Waiters::wait() {
  auto woken = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  timers_.push_back(woken);
  // Cancelling ends the wait with an error code, which as_tuple returns instead of throwing.
  co_await woken->async_wait(asio::as_tuple(asio::use_awaitable));
}

void Waiters::wake_all() {
  // The list is emptied first, and timers whose coroutine has gone no longer lock.
  for (const auto& waiter : std::exchange(timers_, {})) {
    if (const auto timer = waiter.lock()) timer->cancel();
  }
}

}  // namespace ostrelo
