// ONNX Runtime, loaded from its library file at the first OCR request: its function
// table, one environment for the process, and sessions over models held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/onnx_api.hpp"
#include "platform/platform.hpp"

namespace ostrelo::ocr::onnx {

// The runtime's file name on each platform, as its package ships it.
std::string_view runtime_file_name(platform::Os os);

class Runtime {
 public:
  // The runtime in the library file at `location`, loaded on the first call for that file
  // and kept, with its environment, until the process ends (a session must never outlive
  // its runtime). The runtime's own log messages of warning level and above go to the
  // log. Its telemetry is off before the library is loaded (kDisableTelemetryVariable in
  // the process's environment) and again once its environment exists (the runtime's own
  // call), so that it makes no outside request and writes no file of its own. Throws std::runtime_error naming the file and the reason when the file cannot be
  // loaded, is no ONNX Runtime, or lacks the function table of kApiVersion.
  static const Runtime& load(const std::filesystem::path& location);

  const Api& api() const { return *api_; }
  Env* env() const { return env_; }
  const MemoryInfo* cpu_memory() const { return cpu_memory_; }
  const std::string& version() const { return version_; }

  // Throws std::runtime_error with the status's message when it is a failure, and
  // releases it either way.
  void check(Status* status) const;

  Runtime(const Api* api, Env* env, const MemoryInfo* cpu_memory, std::string version)
      : api_(api), env_(env), cpu_memory_(cpu_memory), version_(std::move(version)) {}

 private:
  const Api* api_;
  Env* env_;
  const MemoryInfo* cpu_memory_;
  std::string version_;
};

// An output tensor of 32-bit floats, owned until the object goes.
class Tensor {
 public:
  Tensor(const Runtime& runtime, Value* value);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&&) = delete;
  ~Tensor();

  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::span<const float> values() const { return values_; }

 private:
  const Runtime* runtime_;
  Value* value_;
  std::vector<std::int64_t> shape_;
  std::span<const float> values_;
};

struct SessionSettings {
  // Threads that one run of the model may use (the runtime's intra-op threads).
  int threads = 1;
};

// One model with one input and one output, both tensors of 32-bit floats. A session may
// run on several threads at once.
class Session {
 public:
  // A session over the model file's bytes, optimised in full, with the runtime's memory
  // arena off (freed tensors go back to the C library at once) and threads that sleep
  // when idle instead of spinning. Throws std::runtime_error with the runtime's reason.
  Session(const Runtime& runtime, std::string_view model, const SessionSettings& settings);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Runs the model on `input` of that shape (the buffer is read, not kept).
  Tensor run(std::span<float> input, std::span<const std::int64_t> shape) const;

  const std::string& input_name() const { return input_name_; }
  const std::string& output_name() const { return output_name_; }

 private:
  const Runtime& runtime_;
  onnx::Session* session_ = nullptr;
  std::string input_name_;
  std::string output_name_;
};

}  // namespace ostrelo::ocr::onnx
