// Runs a coroutine to its end on a loop of its own, for tests of asynchronous logic
// without a server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <utility>

namespace ostrelo::testing_support {

// The coroutine's result; its failure is rethrown here.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future);
  loop.run();
  return result.get();
}

}  // namespace ostrelo::testing_support
