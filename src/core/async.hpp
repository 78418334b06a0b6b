// The event loop's helpers: blocking work on the shared worker pool, and pauses that
// suspend only the calling coroutine.
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrelo {

namespace asio = boost::asio;

// The one pool of worker threads shared by every feature.
asio::thread_pool& worker_pool();

// Runs fn() through `executor` (the worker pool, or a strand of it when calls must
// not overlap) and resumes the caller on its own executor with the result; a failure
// of fn is rethrown in the caller.
//
// A lambda with captures (or a braced aggregate) must not be written inside the
// co_await expression itself: g++ 12 destroys such a temporary twice. Name it first:
//   auto work = [path, text] { files::write_file_atomic(path, text); };
//   co_await run_blocking(std::move(work));
template <typename Executor, typename Fn>
auto run_blocking_on(Executor executor, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  using Result = std::invoke_result_t<Fn&>;
  return asio::co_spawn(
      std::move(executor),
      [fn = std::move(fn)]() mutable -> asio::awaitable<Result> { co_return fn(); },
      asio::use_awaitable);
}

// Runs fn() on the worker pool; see run_blocking_on.
template <typename Fn>
auto run_blocking(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  return run_blocking_on(worker_pool().get_executor(), std::move(fn));
}

// Waits without blocking the thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace ostrelo
