#pragma once
// The part of ONNX Runtime's C API that we call, declared from its published
// reference: `OrtGetApiBase` gives `GetApi(version)`, a table of function
// pointers whose order never changes between releases (new members are only
// appended). Each function we use is named here by its 0-based slot in that
// table, with its signature; the smoke test calls every one of them.
//
// On Linux x86-64 the API's calling convention is the default one and its
// path characters are `char`.

#include <cstddef>
#include <cstdint>

namespace platform::onnx::api {

// Opaque runtime objects.
struct OrtApi;
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();

// Every runtime from this API version on has the slots below.
inline constexpr std::uint32_t kApiVersion = 14;

// Enumerations, with the runtime's values.
inline constexpr int kLoggingLevelWarning = 2;
inline constexpr int kErrorCodeFail = 1;
inline constexpr int kElementFloat = 1;
inline constexpr int kElementInt64 = 7;
inline constexpr int kDeviceAllocator = 0;  // OrtAllocatorType
inline constexpr int kMemTypeDefault = 0;   // OrtMemType

// One slot: its index and its function type.
template <std::size_t Index, class Fn>
struct Slot {
  static constexpr std::size_t index = Index;
  using type = Fn;
};

using CreateStatus = Slot<0, OrtStatus* (*)(int code, const char* message)>;
using GetErrorCode = Slot<1, int (*)(const OrtStatus*)>;
using GetErrorMessage = Slot<2, const char* (*)(const OrtStatus*)>;
using CreateEnv = Slot<3, OrtStatus* (*)(int level, const char* log_id, OrtEnv** out)>;
using CreateSession = Slot<7, OrtStatus* (*)(const OrtEnv*, const char* path, const OrtSessionOptions*, OrtSession** out)>;
using CreateSessionFromArray = Slot<8, OrtStatus* (*)(const OrtEnv*, const void* data, std::size_t length,
                                                      const OrtSessionOptions*, OrtSession** out)>;
using Run = Slot<9, OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                                   const OrtValue* const* inputs, std::size_t input_count,
                                   const char* const* output_names, std::size_t output_count, OrtValue** outputs)>;
using CreateSessionOptions = Slot<10, OrtStatus* (*)(OrtSessionOptions** out)>;
using SetSessionGraphOptimizationLevel = Slot<23, OrtStatus* (*)(OrtSessionOptions*, int level)>;
using SetIntraOpNumThreads = Slot<24, OrtStatus* (*)(OrtSessionOptions*, int threads)>;
using SetInterOpNumThreads = Slot<25, OrtStatus* (*)(OrtSessionOptions*, int threads)>;
using SessionGetInputCount = Slot<30, OrtStatus* (*)(const OrtSession*, std::size_t* out)>;
using SessionGetOutputCount = Slot<31, OrtStatus* (*)(const OrtSession*, std::size_t* out)>;
using SessionGetInputName = Slot<36, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*, char** out)>;
using SessionGetOutputName = Slot<37, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*, char** out)>;
using CreateTensorWithDataAsOrtValue =
    Slot<49, OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t bytes, const std::int64_t* shape,
                            std::size_t rank, int element_type, OrtValue** out)>;
using GetTensorMutableData = Slot<51, OrtStatus* (*)(OrtValue*, void** out)>;
using GetTensorElementType = Slot<60, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out)>;
using GetDimensionsCount = Slot<61, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out)>;
using GetDimensions = Slot<62, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t* out, std::size_t count)>;
using GetTensorTypeAndShape = Slot<65, OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out)>;
using CreateCpuMemoryInfo = Slot<69, OrtStatus* (*)(int allocator_type, int mem_type, OrtMemoryInfo** out)>;
using AllocatorFree = Slot<76, OrtStatus* (*)(OrtAllocator*, void* pointer)>;
using GetAllocatorWithDefaultOptions = Slot<78, OrtStatus* (*)(OrtAllocator** out)>;
using ReleaseEnv = Slot<92, void (*)(OrtEnv*)>;
using ReleaseStatus = Slot<93, void (*)(OrtStatus*)>;
using ReleaseMemoryInfo = Slot<94, void (*)(OrtMemoryInfo*)>;
using ReleaseSession = Slot<95, void (*)(OrtSession*)>;
using ReleaseValue = Slot<96, void (*)(OrtValue*)>;
using ReleaseTensorTypeAndShapeInfo = Slot<99, void (*)(OrtTensorTypeAndShapeInfo*)>;
using ReleaseSessionOptions = Slot<100, void (*)(OrtSessionOptions*)>;

// The function in slot S of `table`.
template <class S>
typename S::type get(const OrtApi* table) {
  auto* slots = reinterpret_cast<void* const*>(table);
  return reinterpret_cast<typename S::type>(slots[S::index]);
}

}  // namespace platform::onnx::api
