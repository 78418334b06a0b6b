// The part of ONNX Runtime's C interface that the OCR engine calls, declared here for the
// function table of release 1.30 (API version kApiVersion). The runtime is loaded while
// the service runs and never linked, and its package ships no header.
//
// The library hands out one table of function pointers (OrtApi) through its only entry,
// OrtGetApiBase()->GetApi(version). The table only ever grows at its end from release to
// release, so each slot keeps its place: every slot up to the last one the service calls
// is declared below in the table's order, those the service does not call as `Unused`
// with their names, so that the declaration can be read against the documentation line
// by line. The tests create sessions from both models through it and run them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrelo::ocr::onnx {

// The function table of this release; a runtime that does not offer it (an older one) is
// refused.
inline constexpr std::uint32_t kApiVersion = 30;
// The runtime's entry point.
inline constexpr const char* kApiBaseEntry = "OrtGetApiBase";

// The table's calling convention: stdcall on 32-bit Windows, the platform's C convention
// elsewhere (x86-64 Windows has only one).
#if defined(_WIN32) && !defined(_WIN64)
#define OSTRELO_ORT_CALL __stdcall
#else
#define OSTRELO_ORT_CALL
#endif

// The runtime's objects, only ever handled through pointers.
struct Env;
struct Status;  // nullptr stands for success
struct MemoryInfo;
struct Session;
struct Value;
struct RunOptions;
struct TensorTypeAndShapeInfo;
struct SessionOptions;
struct Allocator;

enum class LoggingLevel : int { verbose = 0, info = 1, warning = 2, error = 3, fatal = 4 };

enum class ErrorCode : int {
  ok = 0,
  fail = 1,
  invalid_argument = 2,
  no_such_file = 3,
  no_model = 4,
  engine_error = 5,
  runtime_exception = 6,
  invalid_protobuf = 7,
  model_loaded = 8,
  not_implemented = 9,
  invalid_graph = 10,
  ep_fail = 11,
};

enum class GraphOptimizationLevel : int { disable_all = 0, basic = 1, extended = 2, all = 99 };
enum class ExecutionMode : int { sequential = 0, parallel = 1 };
enum class ElementType : int { undefined = 0, float32 = 1 };
enum class AllocatorType : int { device = 0, arena = 1 };
enum class MemType : int { standard = 0 };

// Messages of the runtime's logger: (param, severity, category, log id, code location,
// message).
using LoggingFunction = void(OSTRELO_ORT_CALL*)(void*, LoggingLevel, const char*, const char*,
                                                const char*, const char*);

// A slot of the table that the service never calls.
using Unused = void(OSTRELO_ORT_CALL*)();

struct Api {
  Status*(OSTRELO_ORT_CALL* CreateStatus)(ErrorCode code, const char* message) noexcept;  // 0
  ErrorCode(OSTRELO_ORT_CALL* GetErrorCode)(const Status* status) noexcept;
  const char*(OSTRELO_ORT_CALL* GetErrorMessage)(const Status* status) noexcept;
  Unused CreateEnv;
  Status*(OSTRELO_ORT_CALL* CreateEnvWithCustomLogger)(LoggingFunction logging_function, void* logger_param,
                                                       LoggingLevel level, const char* log_id,
                                                       Env** out) noexcept;
  Unused EnableTelemetryEvents;  // 5
  Status*(OSTRELO_ORT_CALL* DisableTelemetryEvents)(const Env* env) noexcept;
  Unused CreateSession;  // takes a path (wide characters on Windows): models are read by the service
  Status*(OSTRELO_ORT_CALL* CreateSessionFromArray)(const Env* env, const void* model_data,
                                                    std::size_t model_data_length,
                                                    const SessionOptions* options, Session** out) noexcept;
  Status*(OSTRELO_ORT_CALL* Run)(Session* session, const RunOptions* run_options,
                                 const char* const* input_names, const Value* const* inputs,
                                 std::size_t input_count, const char* const* output_names,
                                 std::size_t output_count, Value** outputs) noexcept;
  Status*(OSTRELO_ORT_CALL* CreateSessionOptions)(SessionOptions** out) noexcept;  // 10
  Unused SetOptimizedModelFilePath;
  Unused CloneSessionOptions;
  Status*(OSTRELO_ORT_CALL* SetSessionExecutionMode)(SessionOptions* options, ExecutionMode mode) noexcept;
  Unused EnableProfiling;
  Unused DisableProfiling;  // 15
  Unused EnableMemPattern;
  Unused DisableMemPattern;
  Unused EnableCpuMemArena;
  Status*(OSTRELO_ORT_CALL* DisableCpuMemArena)(SessionOptions* options) noexcept;
  Unused SetSessionLogId;  // 20
  Unused SetSessionLogVerbosityLevel;
  Unused SetSessionLogSeverityLevel;
  Status*(OSTRELO_ORT_CALL* SetSessionGraphOptimizationLevel)(SessionOptions* options,
                                                              GraphOptimizationLevel level) noexcept;
  Status*(OSTRELO_ORT_CALL* SetIntraOpNumThreads)(SessionOptions* options, int threads) noexcept;
  Status*(OSTRELO_ORT_CALL* SetInterOpNumThreads)(SessionOptions* options, int threads) noexcept;  // 25
  Unused CreateCustomOpDomain;
  Unused CustomOpDomain_Add;
  Unused AddCustomOpDomain;
  Unused RegisterCustomOpsLibrary;
  Status*(OSTRELO_ORT_CALL* SessionGetInputCount)(const Session* session, std::size_t* out) noexcept;  // 30
  Status*(OSTRELO_ORT_CALL* SessionGetOutputCount)(const Session* session, std::size_t* out) noexcept;
  Unused SessionGetOverridableInitializerCount;
  Unused SessionGetInputTypeInfo;
  Unused SessionGetOutputTypeInfo;
  Unused SessionGetOverridableInitializerTypeInfo;  // 35
  Status*(OSTRELO_ORT_CALL* SessionGetInputName)(const Session* session, std::size_t index,
                                                 Allocator* allocator, char** out) noexcept;
  Status*(OSTRELO_ORT_CALL* SessionGetOutputName)(const Session* session, std::size_t index,
                                                  Allocator* allocator, char** out) noexcept;
  Unused SessionGetOverridableInitializerName;
  Unused CreateRunOptions;
  Unused RunOptionsSetRunLogVerbosityLevel;  // 40
  Unused RunOptionsSetRunLogSeverityLevel;
  Unused RunOptionsSetRunTag;
  Unused RunOptionsGetRunLogVerbosityLevel;
  Unused RunOptionsGetRunLogSeverityLevel;
  Unused RunOptionsGetRunTag;  // 45
  Unused RunOptionsSetTerminate;
  Unused RunOptionsUnsetTerminate;
  Unused CreateTensorAsOrtValue;
  // The tensor reads (and writes) the caller's buffer, which must outlive it.
  Status*(OSTRELO_ORT_CALL* CreateTensorWithDataAsOrtValue)(const MemoryInfo* info, void* data,
                                                            std::size_t data_bytes, const std::int64_t* shape,
                                                            std::size_t shape_length, ElementType type,
                                                            Value** out) noexcept;
  Unused IsTensor;  // 50
  Status*(OSTRELO_ORT_CALL* GetTensorMutableData)(Value* value, void** out) noexcept;
  Unused FillStringTensor;
  Unused GetStringTensorDataLength;
  Unused GetStringTensorContent;
  Unused CastTypeInfoToTensorInfo;  // 55
  Unused GetOnnxTypeFromTypeInfo;
  Unused CreateTensorTypeAndShapeInfo;
  Unused SetTensorElementType;
  Unused SetDimensions;
  Status*(OSTRELO_ORT_CALL* GetTensorElementType)(const TensorTypeAndShapeInfo* info,
                                                  ElementType* out) noexcept;  // 60
  Status*(OSTRELO_ORT_CALL* GetDimensionsCount)(const TensorTypeAndShapeInfo* info, std::size_t* out) noexcept;
  Status*(OSTRELO_ORT_CALL* GetDimensions)(const TensorTypeAndShapeInfo* info, std::int64_t* values,
                                           std::size_t count) noexcept;
  Unused GetSymbolicDimensions;
  Unused GetTensorShapeElementCount;
  Status*(OSTRELO_ORT_CALL* GetTensorTypeAndShape)(const Value* value, TensorTypeAndShapeInfo** out) noexcept;  // 65
  Unused GetTypeInfo;
  Unused GetValueType;
  Unused CreateMemoryInfo;
  Status*(OSTRELO_ORT_CALL* CreateCpuMemoryInfo)(AllocatorType type, MemType mem_type, MemoryInfo** out) noexcept;
  Unused CompareMemoryInfo;  // 70
  Unused MemoryInfoGetName;
  Unused MemoryInfoGetId;
  Unused MemoryInfoGetMemType;
  Unused MemoryInfoGetType;
  Unused AllocatorAlloc;  // 75
  Status*(OSTRELO_ORT_CALL* AllocatorFree)(Allocator* allocator, void* pointer) noexcept;
  Unused AllocatorGetInfo;
  Status*(OSTRELO_ORT_CALL* GetAllocatorWithDefaultOptions)(Allocator** out) noexcept;
  Unused AddFreeDimensionOverride;
  Unused GetValue;  // 80
  Unused GetValueCount;
  Unused CreateValue;
  Unused CreateOpaqueValue;
  Unused GetOpaqueValue;
  Unused KernelInfoGetAttribute_float;  // 85
  Unused KernelInfoGetAttribute_int64;
  Unused KernelInfoGetAttribute_string;
  Unused KernelContext_GetInputCount;
  Unused KernelContext_GetOutputCount;
  Unused KernelContext_GetInput;  // 90
  Unused KernelContext_GetOutput;
  void(OSTRELO_ORT_CALL* ReleaseEnv)(Env* env) noexcept;
  void(OSTRELO_ORT_CALL* ReleaseStatus)(Status* status) noexcept;
  void(OSTRELO_ORT_CALL* ReleaseMemoryInfo)(MemoryInfo* info) noexcept;
  void(OSTRELO_ORT_CALL* ReleaseSession)(Session* session) noexcept;  // 95
  void(OSTRELO_ORT_CALL* ReleaseValue)(Value* value) noexcept;
  Unused ReleaseRunOptions;
  Unused ReleaseTypeInfo;
  void(OSTRELO_ORT_CALL* ReleaseTensorTypeAndShapeInfo)(TensorTypeAndShapeInfo* info) noexcept;
  void(OSTRELO_ORT_CALL* ReleaseSessionOptions)(SessionOptions* options) noexcept;  // 100
  Unused ReleaseCustomOpDomain;
  Unused GetDenotationFromTypeInfo;
  Unused CastTypeInfoToMapTypeInfo;
  Unused CastTypeInfoToSequenceTypeInfo;
  Unused GetMapKeyType;  // 105
  Unused GetMapValueType;
  Unused GetSequenceElementType;
  Unused ReleaseMapTypeInfo;
  Unused ReleaseSequenceTypeInfo;
  Unused SessionEndProfiling;  // 110
  Unused SessionGetModelMetadata;
  Unused ModelMetadataGetProducerName;
  Unused ModelMetadataGetGraphName;
  Unused ModelMetadataGetDomain;
  Unused ModelMetadataGetDescription;  // 115
  Unused ModelMetadataLookupCustomMetadataMap;
  Unused ModelMetadataGetVersion;
  Unused ReleaseModelMetadata;
  Unused CreateEnvWithGlobalThreadPools;
  Unused DisablePerSessionThreads;  // 120
  Unused CreateThreadingOptions;
  Unused ReleaseThreadingOptions;
  Unused ModelMetadataGetCustomMetadataMapKeys;
  Unused AddFreeDimensionOverrideByName;
  Unused GetAvailableProviders;  // 125
  Unused ReleaseAvailableProviders;
  Unused GetStringTensorElementLength;
  Unused GetStringTensorElement;
  Unused FillStringTensorElement;
  // A session setting by name (the runtime's session option keys).
  Status*(OSTRELO_ORT_CALL* AddSessionConfigEntry)(SessionOptions* options, const char* key,
                                                   const char* value) noexcept;  // 130
};

// Each slot is one pointer wide: a slot's number times the pointer size is its place.
static_assert(offsetof(Api, DisableTelemetryEvents) == 6 * sizeof(void*));
static_assert(offsetof(Api, Run) == 9 * sizeof(void*));
static_assert(offsetof(Api, ReleaseEnv) == 92 * sizeof(void*));
static_assert(offsetof(Api, AddSessionConfigEntry) == 130 * sizeof(void*));

struct ApiBase {
  // The table of that version, or nullptr when the runtime does not offer it.
  const Api*(OSTRELO_ORT_CALL* GetApi)(std::uint32_t version) noexcept;
  // The runtime's release, such as "1.30.0".
  const char*(OSTRELO_ORT_CALL* GetVersionString)() noexcept;
};

using GetApiBaseFn = const ApiBase*(OSTRELO_ORT_CALL*)() noexcept;

// The runtime's switch for its telemetry client, read from the environment when the
// library is loaded and its environment created: "1" keeps the client from starting, so
// that it neither sends events nor writes its device id and event queue into the user's
// cache folder.
inline constexpr const char* kDisableTelemetryVariable = "ORT_DISABLE_TELEMETRY";

// Session option keys that turn off the busy waiting of the runtime's worker threads
// between and within operators, so that an idle engine takes no processor time.
inline constexpr const char* kIntraOpSpinningKey = "session.intra_op.allow_spinning";
inline constexpr const char* kInterOpSpinningKey = "session.inter_op.allow_spinning";

}  // namespace ostrelo::ocr::onnx
