#include "tts/shared_syntheses.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"

namespace ostrelo::tts {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("tts");
  return instance;
}

}  // namespace

// The lookup and synthesis of one key, shared by everyone who asks for the key meanwhile.
struct SharedSyntheses::Flight {
  bool finished = false;
  SharedAudio audio;
  std::exception_ptr failure;
  Waiters waiters;
};

// Counts a live request as waiting for audio while it lives; the last one to go wakes
// the work that keeps out of the live requests' way.
class SharedSyntheses::LiveWait {
 public:
  explicit LiveWait(SharedSyntheses& owner) : owner_(owner) { ++owner_.live_waiting_; }
  ~LiveWait() {
    if (--owner_.live_waiting_ == 0) owner_.idle_waiters_.wake_all();
  }
  LiveWait(const LiveWait&) = delete;
  LiveWait& operator=(const LiveWait&) = delete;

 private:
  SharedSyntheses& owner_;
};

SharedSyntheses::SharedSyntheses(TTSEngine& engine, AudioCache& cache) : engine_(engine), cache_(cache) {}

asio::awaitable<SharedAudio> SharedSyntheses::audio_for(SpeechLine line) {
  std::string key = line.cache_key();
  if (auto kept = cache_.get_kept(key); kept && !kept->empty()) co_return SharedAudio{std::move(kept), true};
  const LiveWait waiting(*this);
  auto flight = join_or_start(co_await asio::this_coro::executor, std::move(key), std::move(line));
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
  std::string key = line.cache_key();
  auto flight = join_or_start(co_await asio::this_coro::executor, std::move(key), std::move(line));
  co_await outcome_of(std::move(flight));
}

asio::awaitable<void> SharedSyntheses::until_no_live_request_waits() {
  while (live_waiting_ > 0) co_await idle_waiters_.wait();
}

std::shared_ptr<SharedSyntheses::Flight> SharedSyntheses::join_or_start(const asio::any_io_executor& executor,
                                                                        std::string key, SpeechLine line) {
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
      // finds the file.
      co_await cache_.put_or_log(key, std::move(audio));
    }
  } catch (...) {
    flight->failure = std::current_exception();
  }
  flights_.erase(key);
  flight->finished = true;
  flight->waiters.wake_all();
}

asio::awaitable<SharedAudio> SharedSyntheses::outcome_of(std::shared_ptr<Flight> flight) {
  while (!flight->finished) co_await flight->waiters.wait();
  if (flight->failure) std::rethrow_exception(flight->failure);
  co_return flight->audio;
}

}  // namespace ostrelo::tts
