// The event loop's helpers: blocking work on the shared worker pool, and pauses that
// suspend only the calling coroutine.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrelo {

namespace asio = boost::asio;

// The one pool of worker threads shared by every feature.
asio::thread_pool& worker_pool();

// Called by each job on the worker pool: the first time on a thread it lowers that
// thread's priority below the event loop's.
void mark_worker_thread() noexcept;

// Hands the allocator's free memory back to the system on the worker pool, without
// waiting for it, once for any number of calls made meanwhile: for the end of a request
// that held much memory.
void release_free_memory_soon();

namespace detail {

// What fn() gave: its value (nothing for void), for the hand-back to the caller.
template <typename Result>
struct Outcome {
  std::optional<Result> value;
};
template <>
struct Outcome<void> {};

}  // namespace detail

// Runs fn() through `executor` (the worker pool, or a strand of it when calls must
// not overlap) and resumes the caller on its own executor with the result; a failure
// of fn is rethrown in the caller.
//
// The caller's loop counts the job as outstanding work until the result is back, and
// that count travels with the result: the worker hands both to the loop in one post and
// touches nothing of the loop afterwards, so a loop that ends as soon as its work is done
// is never reached by a worker thread after it has gone.
//
// A lambda with captures (or a braced aggregate) must not be written inside the
// co_await expression itself: g++ 12 destroys such a temporary twice. Name it first:
//   auto work = [path, text] { files::write_file_atomic(path, text); };
//   co_await run_blocking(std::move(work));
template <typename Executor, typename Fn>
auto run_blocking_on(Executor executor, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  using Result = std::invoke_result_t<Fn&>;
  using Signature = std::conditional_t<std::is_void_v<Result>, void(std::exception_ptr),
                                       void(std::exception_ptr, detail::Outcome<Result>)>;
  auto initiation = [executor = std::move(executor), fn = std::move(fn)](auto handler) mutable {
    auto loop_work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto job = [handler = std::move(handler), loop_work = std::move(loop_work),
                fn = std::move(fn)]() mutable {
      mark_worker_thread();
      std::exception_ptr failure;
      detail::Outcome<Result> outcome;
      try {
        if constexpr (std::is_void_v<Result>) {
          fn();
        } else {
          outcome.value.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      const auto loop = loop_work.get_executor();
      auto hand_back = [handler = std::move(handler), loop_work = std::move(loop_work), failure,
                        outcome = std::move(outcome)]() mutable {
        loop_work.reset();
        if constexpr (std::is_void_v<Result>) {
          std::move(handler)(failure);
        } else {
          std::move(handler)(failure, std::move(outcome));
        }
      };
      asio::post(loop, std::move(hand_back));
    };
    asio::post(executor, std::move(job));
  };
  if constexpr (std::is_void_v<Result>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(initiation),
                                                                           asio::use_awaitable);
  } else {
    detail::Outcome<Result> outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                                    Signature>(std::move(initiation),
                                                                               asio::use_awaitable);
    co_return std::move(*outcome.value);
  }
}

// Runs fn() on the worker pool; see run_blocking_on.
template <typename Fn>
auto run_blocking(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  return run_blocking_on(worker_pool().get_executor(), std::move(fn));
}

// Waits without blocking the thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Coroutines of one loop that wait until they are woken. Each waits on a timer of its
// own, held here weakly, so that no timer outlives the coroutine (and the loop) it
// belongs to. Used from that loop only.
class Waiters {
 public:
  // Completes once wake_all() has been called; the waiter then looks again at what it
  // waits for.
  asio::awaitable<void> wait();
  // Wakes every coroutine that waits now.
  void wake_all();

 private:
  std::vector<std::weak_ptr<asio::steady_timer>> timers_;
};

}  // namespace ostrelo
