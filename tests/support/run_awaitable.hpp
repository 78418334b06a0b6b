// Runs a coroutine to its end on a loop of its own, for tests of asynchronous logic
// without a server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace ostrelo::testing_support {

// The coroutine's result; its failure is rethrown here. A coroutine that is not done
// within the limit fails with std::runtime_error instead of holding up the test program.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> work,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future);
  loop.run_for(limit);
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish within the test's limit");
  }
  return result.get();
}

}  // namespace ostrelo::testing_support
