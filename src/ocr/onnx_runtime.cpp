/*
 * Loads ONNX Runtime from a library file and wraps its C function table in objects that turn
 * failure statuses into exceptions. Runtime::load opens a library once per path, fetches the
 * function table, creates the environment and the CPU memory description, and keeps them in a
 * process-wide map behind a mutex. A Session is then built on that Runtime from model bytes, and
 * Session::run wraps the caller's floats as an input and returns the output as a Tensor. Sessions
 * and tensors refer back to the Runtime without owning it, which works because the map's entries
 * are never erased.
 */
#include "ocr/onnx_runtime.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "platform/shared_library.hpp"

namespace ostrelo::ocr::onnx {
namespace {

// The runtime's messages of warning level and above, in the service's log. Called on the
// runtime's threads; nothing may escape into the runtime.
void OSTRELO_ORT_CALL log_runtime_message(void*, LoggingLevel severity, const char*, const char*,
                                          const char*, const char* message) {
  try {
    const log::Logger logger = log::get("ocr");
    // A string_view must not be built from a null pointer, so a missing message is logged as empty
    // text.
    const std::string_view text = message != nullptr ? message : "";
    if (severity >= LoggingLevel::error) {
      logger->error("OCR 运行库: {}", text);
    } else {
      logger->warn("OCR 运行库: {}", text);
    }
  } catch (...) {
  }
}

// Takes over the status: a null one returns at once, any other is released and thrown as its
// message. It takes the bare table, not a Runtime, because start_runtime needs it before a Runtime
// exists; Runtime::check forwards here. The message belongs to the status, so it is copied before
// the release.
void check_status(const Api& api, Status* status) {
  if (status == nullptr) return;
  const char* message = api.GetErrorMessage(status);
  std::string text = message != nullptr && *message != '\0' ? message : "the runtime reported a failure";
  api.ReleaseStatus(status);
  throw std::runtime_error(text);
}

// Set before the first runtime library is loaded, while no other code of the service
// sets variables: once set it is never changed (see platform::set_env).
void keep_telemetry_off() {
  if (platform::env(kDisableTelemetryVariable) != "1") platform::set_env(kDisableTelemetryVariable, "1");
}

struct Loaded {
  platform::SharedLibrary library;
  std::unique_ptr<Runtime> runtime;
};

// Turns an opened library into a Runtime in three steps: the entry point, the function table, then
// the environment with the memory description. Each step throws its own message with the file's
// name in it.
std::unique_ptr<Runtime> start_runtime(const platform::SharedLibrary& library, const std::string& shown) {
  const auto entry = reinterpret_cast<GetApiBaseFn>(library.function(kApiBaseEntry));
  const ApiBase* base = entry != nullptr ? entry() : nullptr;
  if (base == nullptr) {
    throw std::runtime_error(
        fmt::format("OCR 运行库无法加载: {}: 不是 ONNX Runtime（没有 {}）", shown, kApiBaseEntry));
  }
  // Read before the table is requested, so that the refusal of an older runtime can name its
  // release.
  const char* reported = base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
  std::string version = reported != nullptr ? reported : "(unknown)";
  const Api* api = base->GetApi(kApiVersion);
  if (api == nullptr) {
    throw std::runtime_error(fmt::format(
        "OCR 运行库版本过旧: {} 为 ONNX Runtime {}，需要 1.30 或更新（API 版本 {}）", shown, version, kApiVersion));
  }
  Env* env = nullptr;
  MemoryInfo* cpu_memory = nullptr;
  try {
    check_status(*api, api->CreateEnvWithCustomLogger(log_runtime_message, nullptr, LoggingLevel::warning,
                                                      "ostrelo", &env));
    // The environment variable stops the telemetry client where the runtime has one of its
    // own (Linux, macOS); on Windows the runtime's events go to the system's event tracing,
    // which only this call switches off.
    check_status(*api, api->DisableTelemetryEvents(env));
    check_status(*api, api->CreateCpuMemoryInfo(AllocatorType::device, MemType::standard, &cpu_memory));
  } catch (const std::exception& failure) {
    // The memory description is created last, so when any step fails the environment is the only
    // object that can exist here.
    if (env != nullptr) api->ReleaseEnv(env);
    throw std::runtime_error(fmt::format("OCR 运行库无法初始化: {}: {}", shown, failure.what()));
  }
  // Runtime has no destructor that releases these two pointers; they stay alive until the process
  // ends.
  return std::make_unique<Runtime>(api, env, cpu_memory, std::move(version));
}

}  // namespace

std::string_view runtime_file_name(platform::Os os) {
  switch (os) {
    case platform::Os::windows: return "onnxruntime.dll";
    case platform::Os::macos: return "libonnxruntime.1.dylib";
    case platform::Os::other: break;
  }
  // Placed after the switch, so that Os::other and any value without a case get this name.
  return "libonnxruntime.so.1";
}

// The lock is held through the whole load, so threads that ask for the same new path together load
// it once and the later ones find the entry. Paths are compared as given: two spellings of one
// file make two entries. A failed load stores nothing, so the next call tries again.
const Runtime& Runtime::load(const std::filesystem::path& location) {
  // Never destroyed: sessions may be released while the process ends, and the runtime
  // must still be there for them.
  static std::mutex mutex;
  static auto* loaded = new std::map<std::filesystem::path, Loaded>();
  std::lock_guard lock(mutex);
  if (const auto found = loaded->find(location); found != loaded->end()) return *found->second.runtime;

  const std::string shown = platform::path_to_utf8(location);
  std::optional<platform::SharedLibrary> library;
  try {
    keep_telemetry_off();
    library.emplace(platform::SharedLibrary::open(location));
  } catch (const std::exception& failure) {
    throw std::runtime_error(fmt::format("OCR 运行库无法加载: {}: {}", shown, failure.what()));
  }
  std::unique_ptr<Runtime> runtime = start_runtime(*library, shown);
  // Taken before the unique_ptr is moved into the map; the Runtime itself stays at its heap
  // address, so the reference remains valid.
  const Runtime& started = *runtime;
  loaded->emplace(location, Loaded{std::move(*library), std::move(runtime)});
  return started;
}

void Runtime::check(Status* status) const { check_status(*api_, status); }

// Owns the value from the start, even when a check fails: the destructor does not run for a
// constructor that throws, so the catch block releases it.
Tensor::Tensor(const Runtime& runtime, Value* value) : runtime_(&runtime), value_(value) {
  const Api& api = runtime.api();
  TensorTypeAndShapeInfo* info = nullptr;
  try {
    runtime.check(api.GetTensorTypeAndShape(value, &info));
    const std::unique_ptr<TensorTypeAndShapeInfo, void (*)(TensorTypeAndShapeInfo*)> owned(
        info, api.ReleaseTensorTypeAndShapeInfo);
    ElementType type = ElementType::undefined;
    runtime.check(api.GetTensorElementType(info, &type));
    if (type != ElementType::float32) throw std::runtime_error("the model's output is not of 32-bit floats");
    std::size_t dimensions = 0;
    runtime.check(api.GetDimensionsCount(info, &dimensions));
    shape_.resize(dimensions);
    runtime.check(api.GetDimensions(info, shape_.data(), dimensions));
    // The product of the sides: a shape of 1, 40, 97 gives 3880 values, a side of 0 gives none,
    // and a shape without dimensions is a single value.
    std::size_t count = 1;
    for (const std::int64_t side : shape_) {
      if (side < 0) throw std::runtime_error("the model's output has no fixed shape");
      count *= static_cast<std::size_t>(side);
    }
    void* data = nullptr;
    runtime.check(api.GetTensorMutableData(value, &data));
    // A view into the runtime's memory, not a copy; it is valid only while value_ is unreleased.
    values_ = {static_cast<const float*>(data), count};
  } catch (...) {
    api.ReleaseValue(value_);
    throw;
  }
}

// Emptying the other's value_ leaves one owner, so the value is released once. The copied view
// stays valid because the floats do not move.
Tensor::Tensor(Tensor&& other) noexcept
    : runtime_(other.runtime_),
      value_(std::exchange(other.value_, nullptr)),
      shape_(std::move(other.shape_)),
      values_(other.values_) {}

Tensor::~Tensor() {
  if (value_ != nullptr) runtime_->api().ReleaseValue(value_);
}

Session::Session(const Runtime& runtime, std::string_view model, const SessionSettings& settings)
    : runtime_(runtime) {
  const Api& api = runtime.api();
  SessionOptions* raw_options = nullptr;
  runtime.check(api.CreateSessionOptions(&raw_options));
  // The options are needed only until the session is created, and are released on every way out of
  // the constructor.
  const std::unique_ptr<SessionOptions, void (*)(SessionOptions*)> options(raw_options, api.ReleaseSessionOptions);
  runtime.check(api.SetSessionGraphOptimizationLevel(options.get(), GraphOptimizationLevel::all));
  runtime.check(api.SetSessionExecutionMode(options.get(), ExecutionMode::sequential));
  runtime.check(api.SetIntraOpNumThreads(options.get(), settings.threads));
  // In sequential mode operators run one after another, so only the threads within an operator are
  // configurable.
  runtime.check(api.SetInterOpNumThreads(options.get(), 1));
  runtime.check(api.DisableCpuMemArena(options.get()));
  runtime.check(api.AddSessionConfigEntry(options.get(), kIntraOpSpinningKey, "0"));
  runtime.check(api.AddSessionConfigEntry(options.get(), kInterOpSpinningKey, "0"));
  runtime.check(api.CreateSessionFromArray(runtime.env(), model.data(), model.size(), options.get(), &session_));
  try {
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    runtime.check(api.SessionGetInputCount(session_, &inputs));
    runtime.check(api.SessionGetOutputCount(session_, &outputs));
    if (inputs != 1 || outputs != 1) {
      throw std::runtime_error(fmt::format("the model has {} inputs and {} outputs, not one of each", inputs, outputs));
    }
    Allocator* allocator = nullptr;
    runtime.check(api.GetAllocatorWithDefaultOptions(&allocator));
    // Copies the name of input or output 0 into a string, then gives the runtime's buffer back to
    // the allocator it came from.
    const auto name_of = [&](auto get_name) {
      char* name = nullptr;
      runtime.check(get_name(session_, 0, allocator, &name));
      std::string text = name != nullptr ? name : "";
      runtime.check(api.AllocatorFree(allocator, name));
      return text;
    };
    input_name_ = name_of(api.SessionGetInputName);
    output_name_ = name_of(api.SessionGetOutputName);
  } catch (...) {
    // The destructor will not run after a throw here, so the finished session is released by hand.
    api.ReleaseSession(session_);
    throw;
  }
}

Session::~Session() { runtime_.api().ReleaseSession(session_); }

// Changes no member, only locals. The input tensor borrows the caller's buffer and is released on
// return, after the output has been wrapped.
Tensor Session::run(std::span<float> input, std::span<const std::int64_t> shape) const {
  const Api& api = runtime_.api();
  Value* raw_input = nullptr;
  runtime_.check(api.CreateTensorWithDataAsOrtValue(runtime_.cpu_memory(), input.data(), input.size_bytes(),
                                                    shape.data(), shape.size(), ElementType::float32,
                                                    &raw_input));
  const std::unique_ptr<Value, void (*)(Value*)> owned_input(raw_input, api.ReleaseValue);
  const char* input_name = input_name_.c_str();
  const char* output_name = output_name_.c_str();
  const Value* inputs[] = {raw_input};
  // Left null so that the runtime allocates the output itself; the returned Tensor then owns it.
  Value* output = nullptr;
  runtime_.check(api.Run(session_, nullptr, &input_name, inputs, 1, &output_name, 1, &output));
  return Tensor(runtime_, output);
}

}  // namespace ostrelo::ocr::onnx
