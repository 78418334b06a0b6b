/*
 * Checks that run_blocking runs a callable away from the calling thread and brings its result or
 * its exception back to the awaiting coroutine, each coroutine being driven to its end by
 * run_to_completion.
 */
#include "core/async.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace ostrelo {
namespace {

using testing_support::run_to_completion;

// The work owns heap memory, so a copy handed on wrongly would be freed twice.
asio::awaitable<std::string> joined_on_worker(std::vector<std::string> parts) {
  auto join = [parts = std::move(parts)] {
    std::string joined;
    for (const auto& part : parts) joined += part;
    return joined;
  };
  co_return co_await run_blocking(std::move(join));
}

TEST(RunBlocking, RunsCapturingWorkOnAWorkerAndReturnsItsResult) {
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(run_to_completion(joined_on_worker({"long enough to live on the heap, ", "twice"})),
            "long enough to live on the heap, twice");
  // run_to_completion runs its loop on the calling thread, so a different id can only come from a
  // thread that run_blocking used.
  const auto worker = run_to_completion(
      run_blocking([text = std::string(64, 'x')] { return std::this_thread::get_id(); }));
  EXPECT_NE(worker, caller);
}

asio::awaitable<void> failing_work() {
  // At 64 characters the message is too long for the usual in-place string buffer, so this capture
  // owns heap memory too.
  auto fail = [message = std::string(64, 'e')] { throw std::runtime_error(message); };
  co_await run_blocking(std::move(fail));
}

TEST(RunBlocking, RethrowsTheWorksFailureInTheCaller) {
  EXPECT_THROW(run_to_completion(failing_work()), std::runtime_error);
}

}  // namespace
}  // namespace ostrelo
