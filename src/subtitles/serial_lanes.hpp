// Blocking work on the worker pool, one call after another for each name: calls for
// one name run in the order they were made and never overlap, calls for different
// names run side by side. Waiting calls queue on a strand of the pool, so no worker
// thread ever blocks on another. Used from the event loop only: the table of names
// needs no lock, and a name leaves it when its last call is done. As with run_blocking,
// a lambda with captures is named before the co_await that hands it over.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async.hpp"

namespace ostrelo::subtitles {

class SerialLanes {
 public:
  template <typename Fn>
  asio::awaitable<std::invoke_result_t<Fn&>> run(std::string name, Fn fn) {
    Use use(*this, std::move(name));
    co_return co_await run_blocking_on(use.strand(), std::move(fn));
  }

  // Names with a call queued or running.
  std::size_t busy_names() const { return lanes_.size(); }

 private:
  using Strand = asio::strand<asio::thread_pool::executor_type>;

  struct Lane {
    Strand strand;
    std::size_t calls = 0;
  };

  // Holds the lane of one name for the duration of one call.
  class Use {
   public:
    Use(SerialLanes& owner, std::string name);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    const Strand& strand() const { return lane_->strand; }

   private:
    SerialLanes& owner_;
    std::string name_;
    Lane* lane_;
  };

  std::unordered_map<std::string, Lane> lanes_;
};

}  // namespace ostrelo::subtitles
