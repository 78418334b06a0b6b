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

// Runs fn() on the worker pool and resumes the caller on its own executor with the
// result; a failure of fn is rethrown in the caller.
//
// g++ 12 destroys a lambda or a braced aggregate that is created inside a co_await
// expression twice. Name such objects before the co_await: callers pass a named
// function object (std::move(job)), and the job below is named for the same reason.
template <typename Fn>
auto run_blocking(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  using Result = std::invoke_result_t<Fn&>;
  auto job = [fn = std::move(fn)]() mutable -> asio::awaitable<Result> { co_return fn(); };
  co_return co_await asio::co_spawn(worker_pool().get_executor(), std::move(job),
                                    asio::use_awaitable);
}

// Waits without blocking the thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace ostrelo
