// The hand-written declaration of ONNX Runtime's function table against the real library
// of the pinned release: statuses, sessions from both OCR models, their runs, and the
// threads a session starts and how they wait.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>

#include "ocr/onnx_runtime.hpp"
#include "ocr/ppocr_engine.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace ostrelo::ocr::onnx {
namespace {

const Runtime& runtime() { return Runtime::load(OSTRELO_OCR_RUNTIME); }

std::string model(const char* name) {
  return testing_support::read_text(std::filesystem::path(OSTRELO_OCR_MODEL_DIR) / name);
}

std::vector<float> zeros(std::span<const std::int64_t> shape) {
  return std::vector<float>(std::accumulate(shape.begin(), shape.end(), std::size_t{1},
                                            [](std::size_t a, std::int64_t b) { return a * b; }),
                            0.0f);
}

TEST(OnnxRuntime, IsThePinnedReleaseLoadedOnce) {
  EXPECT_EQ(runtime().version(), "1.30.0");
  EXPECT_EQ(&runtime(), &Runtime::load(OSTRELO_OCR_RUNTIME));
}

TEST(OnnxRuntime, StatusesCarryTheirCodeAndMessage) {
  const Api& api = runtime().api();
  Status* status = api.CreateStatus(ErrorCode::invalid_graph, "a made-up failure");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(api.GetErrorCode(status), ErrorCode::invalid_graph);
  EXPECT_STREQ(api.GetErrorMessage(status), "a made-up failure");
  try {
    runtime().check(status);  // releases it
    ADD_FAILURE() << "a failure status was taken for success";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "a made-up failure");
  }
  EXPECT_NO_THROW(runtime().check(nullptr));
}

TEST(OnnxRuntime, TheDetectorGivesOneProbabilityPerPixel) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const Session detector(runtime(), model(kDetectorFile), {.threads = threads});
    EXPECT_FALSE(detector.input_name().empty());
    EXPECT_FALSE(detector.output_name().empty());
    const std::int64_t shape[] = {1, 3, 64, 96};
    std::vector<float> input = zeros(shape);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 97) / 48.0f - 1.0f;
    const Tensor map = detector.run(input, shape);
    EXPECT_EQ(map.shape(), (std::vector<std::int64_t>{1, 1, 64, 96}));
    ASSERT_EQ(map.values().size(), 64u * 96u);
    for (const float p : map.values()) ASSERT_TRUE(p >= 0.0f && p <= 1.0f) << p;
  }
}

// The threads of this process now.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A run of the model uses the threads it is given, the calling one among them: a session
// starts one thread fewer, and none for one thread (the runtime's default would start a
// thread per core).
TEST(OnnxRuntime, ASessionStartsOneThreadFewerThanItIsGiven) {
  const std::string detector = model(kDetectorFile);
  for (const int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    const std::size_t before = thread_count();
    const Session session(runtime(), detector, {.threads = threads});
    EXPECT_EQ(thread_count(), before + static_cast<std::size_t>(threads - 1));
  }
}

// Processor time of this process, in seconds.
double processor_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The processor time of a fixed number of detector runs on a subtitle band, each after a
// pause, as OCR requests come.
double processor_seconds_of_runs(int threads) {
  const Session detector(runtime(), model(kDetectorFile), {.threads = threads});
  const std::int64_t shape[] = {1, 3, 96, 640};
  std::vector<float> input = zeros(shape);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 89) / 44.0f - 1.0f;
  const double start = processor_seconds();
  for (int run = 0; run < 10; ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    detector.run(input, shape);
  }
  return processor_seconds() - start;
}

// Worker threads sleep when they have nothing to do: more threads may cost some processor
// time in all, never a core that turns while the runs wait.
//
// A thread that finishes its share early may still turn a while before it sleeps, longer
// when the machine is loaded, so one round can pass the bound by chance; a runtime whose
// threads spin takes about three times the processor time in every round. The bound is
// held to the best of three rounds.
TEST(OnnxRuntime, WorkerThreadsDoNotSpinBetweenRuns) {
  std::string rounds;
  for (int round = 0; round < 3; ++round) {
    const double one = processor_seconds_of_runs(1);
    const double two = processor_seconds_of_runs(2);
    if (two <= 2 * one) return;
    rounds += "1 thread: " + std::to_string(one) + " s, 2 threads: " + std::to_string(two) + " s\n";
  }
  ADD_FAILURE() << "every round took more than twice the processor time on 2 threads:\n" << rounds;
}

TEST(OnnxRuntime, TheRecogniserReadsABatchOfLines) {
  const Session recogniser(runtime(), model(kRecogniserFile), {});
  const std::int64_t shape[] = {2, 3, 48, 320};
  std::vector<float> input = zeros(shape);
  const Tensor classes = recogniser.run(input, shape);
  // One step per 8 pixels of width, and a probability for each of the 6625 classes.
  ASSERT_EQ(classes.shape(), (std::vector<std::int64_t>{2, 40, 6625}));
  for (std::size_t step = 0; step < 80; ++step) {
    const auto row = classes.values().subspan(step * 6625, 6625);
    EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-3) << step;
  }
}

TEST(OnnxRuntime, BytesThatAreNoModelFailTheSessionWithTheRuntimesReason) {
  try {
    const Session session(runtime(), "certainly not a model", {});
    ADD_FAILURE() << "a session was created";
  } catch (const std::runtime_error& failure) {
    EXPECT_GT(std::string(failure.what()).size(), 10u) << failure.what();
  }
}

TEST(OnnxRuntime, AnInputOfTheWrongShapeFailsTheRun) {
  const Session recogniser(runtime(), model(kRecogniserFile), {});
  const std::int64_t shape[] = {1, 4, 48, 320};
  std::vector<float> input = zeros(shape);
  EXPECT_THROW(recogniser.run(input, shape), std::runtime_error);
}

}  // namespace
}  // namespace ostrelo::ocr::onnx
