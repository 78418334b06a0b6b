#include "tts/shared_syntheses.hpp"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace ostrelo::tts {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("tts");
  return instance;
}

// Waits on a timer of the caller's own until a waker cancels it; the waker holds it
// weakly, so that the timer never outlives the coroutine (and the loop) it belongs to.
asio::awaitable<void> wait_for_wake(std::vector<std::weak_ptr<asio::steady_timer>>& wakers) {
  auto woken = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  wakers.push_back(woken);
  co_await woken->async_wait(asio::as_tuple(asio::use_awaitable));
}

void wake_all(std::vector<std::weak_ptr<asio::steady_timer>>& wakers) {
  for (const auto& waker : std::exchange(wakers, {})) {
    if (const auto timer = waker.lock()) timer->cancel();
  }
}

}  // namespace

// The lookup and synthesis of one key, shared by everyone who asks for the key meanwhile.
struct SharedSyntheses::Flight {
  bool finished = false;
  SharedAudio audio;
  std::exception_ptr failure;
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
};

// Counts a live request as waiting for audio while it lives; the last one to go wakes
// the work that keeps out of the live requests' way.
class SharedSyntheses::LiveWait {
 public:
  explicit LiveWait(SharedSyntheses& owner) : owner_(owner) { ++owner_.live_waiting_; }
  ~LiveWait() {
    if (--owner_.live_waiting_ == 0) wake_all(owner_.idle_waiters_);
  }
  LiveWait(const LiveWait&) = delete;
  LiveWait& operator=(const LiveWait&) = delete;

 private:
  SharedSyntheses& owner_;
};

SharedSyntheses::SharedSyntheses(TTSEngine& engine, AudioCache& cache) : engine_(engine), cache_(cache) {}

asio::awaitable<SharedAudio> SharedSyntheses::audio_for(SpeechLine line) {
  const std::string key = line.cache_key();
  if (auto kept = cache_.get_kept(key); kept && !kept->empty()) co_return SharedAudio{std::move(kept), true};
  const LiveWait waiting(*this);
  auto flight = join_or_start(co_await asio::this_coro::executor, std::move(line));
  co_return co_await outcome_of(std::move(flight));
}

asio::awaitable<std::string> SharedSyntheses::synthesize_uncached(SpeechLine line) {
  const LiveWait waiting(*this);
  co_return co_await engine_.synthesize(std::move(line.text), std::move(line.voice), line.rate, line.pitch,
                                        line.volume);
}

asio::awaitable<bool> SharedSyntheses::ready_or_under_way(SpeechLine line) {
  std::string key = line.cache_key();
  if (flights_.contains(key)) co_return true;
  co_return co_await cache_.holds(std::move(key));
}

asio::awaitable<void> SharedSyntheses::prepare(SpeechLine line) {
  auto flight = join_or_start(co_await asio::this_coro::executor, std::move(line));
  co_await outcome_of(std::move(flight));
}

asio::awaitable<void> SharedSyntheses::until_no_live_request_waits() {
  while (live_waiting_ > 0) co_await wait_for_wake(idle_waiters_);
}

std::shared_ptr<SharedSyntheses::Flight> SharedSyntheses::join_or_start(const asio::any_io_executor& executor,
                                                                        SpeechLine line) {
  std::string key = line.cache_key();
  if (const auto found = flights_.find(key); found != flights_.end()) return found->second;
  auto flight = std::make_shared<Flight>();
  flights_.emplace(key, flight);
  // The work is a coroutine of its own: whoever waits for it may go away meanwhile.
  asio::co_spawn(executor, fly(std::move(key), std::move(line), flight), [](std::exception_ptr failure) {
    if (failure) log::error_with_trace(logger(), "语音合成任务失败", failure);
  });
  return flight;
}

asio::awaitable<void> SharedSyntheses::fly(std::string key, SpeechLine line, std::shared_ptr<Flight> flight) {
  try {
    // An empty file is no entry: synthesis goes on and writes it again.
    auto stored = co_await cache_.get(key);
    if (stored && !stored->empty()) {
      flight->audio = SharedAudio{std::move(stored), true};
    } else {
      std::string audio = co_await engine_.synthesize(line.text, line.voice, line.rate, line.pitch, line.volume);
      flight->audio = SharedAudio{platform::SealedBytes::from(audio), false};
      // Kept before anyone is answered, so that a request that comes once the work is over
      // finds the file. The audio is answered even when it cannot be kept.
      std::exception_ptr not_kept;
      try {
        co_await cache_.put(key, std::move(audio));
      } catch (...) {
        not_kept = std::current_exception();
      }
      if (not_kept) log::error_with_trace(logger(), "音频缓存写入失败: " + key, not_kept);
    }
  } catch (...) {
    flight->failure = std::current_exception();
  }
  flights_.erase(key);
  flight->finished = true;
  wake_all(flight->waiters);
}

asio::awaitable<SharedAudio> SharedSyntheses::outcome_of(std::shared_ptr<Flight> flight) {
  while (!flight->finished) co_await wait_for_wake(flight->waiters);
  if (flight->failure) std::rethrow_exception(flight->failure);
  co_return flight->audio;
}

}  // namespace ostrelo::tts
