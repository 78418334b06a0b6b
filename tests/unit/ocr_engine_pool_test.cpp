#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ocr/engine_pool.hpp"
#include "ocr_test_images.hpp"
#include "scripted_ocr_engine.hpp"
#include "test_support.hpp"

namespace ostrelo::ocr {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Recognitions started at once on a loop of their own thread.
class Overlapping {
 public:
  Overlapping(EnginePool& pool, int count) {
    const auto image = blank_image(10, 10);
    for (int i = 0; i < count; ++i) {
      results_.push_back(boost::asio::co_spawn(loop_, pool.recognise(image), boost::asio::use_future));
    }
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~Overlapping() {
    if (thread_.joinable()) thread_.join();
  }

  // The outcome of each recognition, in order: "ok" or the failure's text.
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (auto& result : results_) {
      // The bounded wait turns a stuck recognition into a string that fails the comparison, where
      // get() alone would block.
      if (result.wait_for(20s) != std::future_status::ready) {
        out.emplace_back("no answer in time");
        continue;
      }
      try {
        result.get();
        out.emplace_back("ok");
      } catch (const std::exception& failure) {
        out.emplace_back(failure.what());
      }
    }
    return out;
  }

 private:
  boost::asio::io_context loop_;
  std::vector<std::future<Json>> results_;
  std::thread thread_;
};

// Recognitions of images that a source makes, counting them, started at once on a loop of
// their own thread.
class MadeImages {
 public:
  MadeImages(EnginePool& pool, int count) {
    for (int i = 0; i < count; ++i) {
      auto source = [this] {
        ++made;
        return blank_image(10, 10);
      };
      results.push_back(boost::asio::co_spawn(loop_, pool.recognise_from(source), boost::asio::use_future));
    }
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~MadeImages() { finish(); }

  // Waits until every recognition is answered.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> made = 0;
  std::vector<std::future<EnginePool::Recognition>> results;

 private:
  boost::asio::io_context loop_;
  std::thread thread_;
};

std::string outcome_of(EnginePool& pool) {
  try {
    run_to_completion(pool.recognise(blank_image(10, 10)));
    return "ok";
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

// Lets a recognition that is not held back by the pool reach the engine.
void settle() { std::this_thread::sleep_for(200ms); }

TEST(EnginePool, RequestsOneAfterAnotherShareOneInstance) {
  LogCapture log;
  ScriptedOcrEngines engines;
  EnginePool pool(engines.factory(), 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome_of(pool), "ok");
  EXPECT_EQ(engines.creations(), 1);
  // Instance 0 serves all three although the limit is 2: a free instance is reused before another
  // one is created.
  EXPECT_EQ(engines.instances_used(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"RapidOCR 引擎初始化完成"});
}

TEST(EnginePool, OverlappingRequestsGetAnInstanceEachUpToTheLimit) {
  ScriptedOcrEngines engines;
  EnginePool pool(engines.factory(), 2);
  // Held before the requests start, so that none can finish early and hand its instance to the
  // next.
  engines.hold();
  Overlapping requests(pool, 3);
  ASSERT_TRUE(eventually([&] { return engines.running() == 2; }));
  // A count of two would also be seen on the way to three, so the third request gets time to show
  // up before the count is checked again.
  settle();
  EXPECT_EQ(engines.running(), 2);
  engines.release();
  EXPECT_EQ(requests.outcomes(), (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(engines.creations(), 2);
  EXPECT_EQ(engines.most_running(), 2);
  EXPECT_EQ(pool.created(), 2u);
}

// Images are made with an instance held: requests waiting for one hold no decoded image.
TEST(EnginePool, NoMoreImagesAreMadeAtOnceThanInstances) {
  ScriptedOcrEngines engines;
  EnginePool pool(engines.factory(), 2);
  engines.hold();
  MadeImages requests(pool, 6);
  ASSERT_TRUE(eventually([&] { return engines.running() == 2; }));
  settle();
  EXPECT_EQ(requests.made, 2);
  engines.release();
  requests.finish();
  for (auto& result : requests.results) EXPECT_NE(result.get().image, nullptr);
  EXPECT_EQ(requests.made, 6);
}

// A stop lets the work under way end and keeps the waiting work from beginning: neither
// its image is made nor its engine run, so that the stop waits for the running work alone.
TEST(EnginePool, AfterAStopWorkNotBegunDoesNotBegin) {
  ScriptedOcrEngines engines;
  EnginePool pool(engines.factory(), 1);
  engines.hold();
  MadeImages requests(pool, 3);
  ASSERT_TRUE(eventually([&] { return engines.running() == 1; }));
  pool.stop();
  engines.release();
  requests.finish();
  std::vector<std::future<EnginePool::Recognition>>& results = requests.results;
  EXPECT_NE(results[0].get().image, nullptr);
  for (std::size_t i = 1; i < results.size(); ++i) {
    try {
      results[i].get();
      ADD_FAILURE() << "request " << i << " began after the stop";
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(), kStoppingText);
    }
  }
  EXPECT_EQ(requests.made, 1);
  EXPECT_EQ(engines.recognitions(), 1);
}

TEST(EnginePool, ASourceWithoutAnImageNeitherCreatesNorRunsAnEngine) {
  ScriptedOcrEngines engines;
  EnginePool pool(engines.factory(), 2);
  const EnginePool::Recognition done =
      run_to_completion(pool.recognise_from([] { return std::shared_ptr<const Image>(); }));
  EXPECT_EQ(done.image, nullptr);
  EXPECT_EQ(engines.creations(), 0);
  EXPECT_EQ(engines.recognitions(), 0);
}

// The first caller gets the cause and later callers a general message. One creation and one
// warning for three calls show that the pool does not try again, even with a limit of 2.
TEST(EnginePool, FirstCreationFailureIsPassedOnOnceAndThenFinal) {
  LogCapture log;
  ScriptedOcrEngines engines;
  engines.fail_creation("模型文件缺失");
  EnginePool pool(engines.factory(), 2);
  EXPECT_EQ(outcome_of(pool), "模型文件缺失");
  EXPECT_EQ(outcome_of(pool), "RapidOCR 不可用");
  EXPECT_EQ(outcome_of(pool), "RapidOCR 不可用");
  EXPECT_EQ(engines.creations(), 1);
  EXPECT_EQ(log.messages("WARNING"),
            std::vector<std::string>{"RapidOCR 初始化失败（OCR 功能不可用）: 模型文件缺失"});
  EXPECT_TRUE(log.messages("INFO").empty());
}

TEST(EnginePool, FailedFurtherInstanceLeavesThePoolWithTheOthers) {
  LogCapture log;
  ScriptedOcrEngines engines;
  // With this argument the first creation succeeds and the second fails, as the wait below
  // expects: one running, two created.
  engines.fail_creation("内存不足", 1);
  EnginePool pool(engines.factory(), 2);
  engines.hold();
  {
    Overlapping first(pool, 2);
    ASSERT_TRUE(eventually([&] { return engines.running() == 1 && engines.creations() == 2; }));
    engines.release();
    // Which request meets the failed creation depends on the worker threads' order.
    auto outcomes = first.outcomes();
    // Sorting puts "ok" first, since its bytes are lower than those of the Chinese message in
    // UTF-8.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "内存不足"}));
  }
  EXPECT_EQ(log.messages("WARNING"),
            std::vector<std::string>{"OCR 引擎实例创建失败，并发实例数减为 1: 内存不足"});

  // The failed instance is not tried again: requests take turns on the one that exists.
  engines.hold();
  Overlapping second(pool, 2);
  ASSERT_TRUE(eventually([&] { return engines.running() == 1; }));
  settle();
  EXPECT_EQ(engines.running(), 1);
  engines.release();
  EXPECT_EQ(second.outcomes(), (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(engines.creations(), 2);
  EXPECT_EQ(engines.most_running(), 1);
}

}  // namespace
}  // namespace ostrelo::ocr
