// Declarations of the ONNX Runtime C interface this module uses, written for the library's function table
// (OrtApi): one pointer per slot in table order, named where we call it, a placeholder otherwise. The library
// exports only OrtGetApiBase; everything else is reached through these tables. Plain C calling convention.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque handles: declared but not defined, as their layout belongs to the library. Code here can
// hold pointers to them but not create, copy or delete them; a handle we own goes back through its
// Release function in OrtApi.
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;
struct OrtAllocator;

// The numbers are part of the library's binary interface and must not change. The fixed int type
// gives parameters and out-pointers of these enums the size the library expects.
enum OrtLoggingLevel : int {
    ORT_LOGGING_LEVEL_VERBOSE = 0,
    ORT_LOGGING_LEVEL_INFO = 1,
    ORT_LOGGING_LEVEL_WARNING = 2,
    ORT_LOGGING_LEVEL_ERROR = 3,
    ORT_LOGGING_LEVEL_FATAL = 4,
};

// What GetErrorCode returns. A code that is not listed can still be held and passed on as a
// number, because the underlying type is fixed.
enum OrtErrorCode : int {
    ORT_OK = 0,
    ORT_FAIL = 1,
    ORT_INVALID_ARGUMENT = 2,
    ORT_NO_SUCHFILE = 3,
    ORT_NO_MODEL = 4,
    ORT_ENGINE_ERROR = 5,
    ORT_RUNTIME_EXCEPTION = 6,
    ORT_INVALID_PROTOBUF = 7,
    ORT_MODEL_LOADED = 8,
    ORT_NOT_IMPLEMENTED = 9,
    ORT_INVALID_GRAPH = 10,
    ORT_EP_FAIL = 11,
};

// Used in both directions: passed in when a tensor is created and read back through
// GetTensorElementType. Check it before casting a tensor's data pointer, which carries no type of
// its own.
enum ONNXTensorElementDataType : int {
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
};

enum ONNXType : int {
    ONNX_TYPE_UNKNOWN = 0,
    ONNX_TYPE_TENSOR = 1,
    ONNX_TYPE_SEQUENCE = 2,
    ONNX_TYPE_MAP = 3,
    ONNX_TYPE_OPAQUE = 4,
    ONNX_TYPE_SPARSETENSOR = 5,
    ONNX_TYPE_OPTIONAL = 6,
};

enum OrtAllocatorType : int {
    OrtDeviceAllocator = 0,
    OrtArenaAllocator = 1,
};

enum OrtMemType : int {
    OrtMemTypeCPUOutput = -1,
    OrtMemTypeDefault = 0,
};

// The library fills this table and we read it by offset, so a member's position counts and its
// name does not. Never reorder, insert or drop one: with 8-byte pointers Run must stay at slot 9,
// byte 72, or a call lands in another function. To use a placeholder, replace it in place with a
// typed pointer. Functions returning OrtStatus* give null for success, otherwise an object the
// caller frees with ReleaseStatus.
struct OrtApi {
    void* slot_0_CreateStatus;
    OrtErrorCode (*GetErrorCode)(const OrtStatus* status);
    // The text belongs to the status, so copy it before ReleaseStatus.
    const char* (*GetErrorMessage)(const OrtStatus* status);
    // The environment has to outlive the sessions made from it.
    OrtStatus* (*CreateEnv)(OrtLoggingLevel log_severity_level, const char* logid, OrtEnv** out);
    void* slot_4_CreateEnvWithCustomLogger;
    void* slot_5_EnableTelemetryEvents;
    void* slot_6_DisableTelemetryEvents;
    // The path is a plain char string, the library's form outside Windows, where it takes wide
    // characters.
    OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                                OrtSession** out);
    OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data, size_t model_data_length,
                                         const OrtSessionOptions* options, OrtSession** out);
    // Names and values are parallel arrays: input_names[i] goes with inputs[i], and outputs has
    // output_names_len places. The library allocates a value for a place that is null, so clear
    // the array first; the caller then frees those values with ReleaseValue.
    OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                      const OrtValue* const* inputs, size_t input_len, const char* const* output_names,
                      size_t output_names_len, OrtValue** outputs);
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options);
    void* slot_11_SetOptimizedModelFilePath;
    void* slot_12_CloneSessionOptions;
    void* slot_13_SetSessionExecutionMode;
    void* slot_14_EnableProfiling;
    void* slot_15_DisableProfiling;
    void* slot_16_EnableMemPattern;
    void* slot_17_DisableMemPattern;
    void* slot_18_EnableCpuMemArena;
    void* slot_19_DisableCpuMemArena;
    void* slot_20_SetSessionLogId;
    void* slot_21_SetSessionLogVerbosityLevel;
    void* slot_22_SetSessionLogSeverityLevel;
    void* slot_23_SetSessionGraphOptimizationLevel;
    // Set this before the options are used to create a session; a session does not follow later
    // changes.
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads);
    OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int inter_op_num_threads);
    void* slot_26_CreateCustomOpDomain;
    void* slot_27_CustomOpDomain_Add;
    void* slot_28_AddCustomOpDomain;
    void* slot_29_RegisterCustomOpsLibrary;
    OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out);
    OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out);
    void* slot_32_SessionGetOverridableInitializerCount;
    void* slot_33_SessionGetInputTypeInfo;
    void* slot_34_SessionGetOutputTypeInfo;
    void* slot_35_SessionGetOverridableInitializerTypeInfo;
    // The name is allocated from the given allocator and must go back to it through AllocatorFree.
    // index is below the number from SessionGetInputCount.
    OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                      char** value);
    OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                       char** value);
    void* slot_38_SessionGetOverridableInitializerName;
    void* slot_39_CreateRunOptions;
    void* slot_40_RunOptionsSetRunLogVerbosityLevel;
    void* slot_41_RunOptionsSetRunLogSeverityLevel;
    void* slot_42_RunOptionsSetRunTag;
    void* slot_43_RunOptionsGetRunLogVerbosityLevel;
    void* slot_44_RunOptionsGetRunLogSeverityLevel;
    void* slot_45_RunOptionsGetRunTag;
    void* slot_46_RunOptionsSetTerminate;
    void* slot_47_RunOptionsUnsetTerminate;
    void* slot_48_CreateTensorAsOrtValue;
    // Wraps the caller's buffer without copying it, so the buffer must live as long as the value.
    // p_data_len counts bytes, not elements: 7,680,000 floats are 30,720,000.
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data, size_t p_data_len,
                                                 const int64_t* shape, size_t shape_len,
                                                 ONNXTensorElementDataType type, OrtValue** out);
    OrtStatus* (*IsTensor)(const OrtValue* value, int* out);
    // The pointer leads into the value itself: it is not freed separately and is dead after
    // ReleaseValue.
    OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);
    void* slot_52_FillStringTensor;
    void* slot_53_GetStringTensorDataLength;
    void* slot_54_GetStringTensorContent;
    void* slot_55_CastTypeInfoToTensorInfo;
    void* slot_56_GetOnnxTypeFromTypeInfo;
    void* slot_57_CreateTensorTypeAndShapeInfo;
    void* slot_58_SetTensorElementType;
    void* slot_59_SetDimensions;
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out);
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);
    // dim_values needs room for as many entries as GetDimensionsCount reports, so ask for that
    // first.
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* dim_values,
                                size_t dim_values_length);
    void* slot_63_GetSymbolicDimensions;
    OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);
    // Each call makes a new info object, to be freed with ReleaseTensorTypeAndShapeInfo.
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);
    void* slot_66_GetTypeInfo;
    OrtStatus* (*GetValueType)(const OrtValue* value, ONNXType* out);
    void* slot_68_CreateMemoryInfo;
    OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out);
    void* slot_70_CompareMemoryInfo;
    void* slot_71_MemoryInfoGetName;
    void* slot_72_MemoryInfoGetId;
    void* slot_73_MemoryInfoGetMemType;
    void* slot_74_MemoryInfoGetType;
    void* slot_75_AllocatorAlloc;
    OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p);
    void* slot_77_AllocatorGetInfo;
    // This allocator belongs to the library and is not released by the caller.
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
    void* slot_79_AddFreeDimensionOverride;
    void* slot_80_GetValue;
    void* slot_81_GetValueCount;
    void* slot_82_CreateValue;
    void* slot_83_CreateOpaqueValue;
    void* slot_84_GetOpaqueValue;
    void* slot_85_KernelInfoGetAttribute_float;
    void* slot_86_KernelInfoGetAttribute_int64;
    void* slot_87_KernelInfoGetAttribute_string;
    void* slot_88_KernelContext_GetInputCount;
    void* slot_89_KernelContext_GetOutputCount;
    void* slot_90_KernelContext_GetInput;
    void* slot_91_KernelContext_GetOutput;
    void (*ReleaseEnv)(OrtEnv* input);
    void (*ReleaseStatus)(OrtStatus* input);
    void (*ReleaseMemoryInfo)(OrtMemoryInfo* input);
    void (*ReleaseSession)(OrtSession* input);
    void (*ReleaseValue)(OrtValue* input);
    void* slot_97_ReleaseRunOptions;
    void* slot_98_ReleaseTypeInfo;
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* input);
    void (*ReleaseSessionOptions)(OrtSessionOptions* input);
};

struct OrtApiBase {
    // Returns null when the library does not support the version asked for, so test the pointer
    // before using the table.
    const OrtApi* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

}  // extern "C"

// ReleaseSessionOptions is slot 100, which makes 101 pointers. The check catches a lost or added
// member, but not two that have changed places.
static_assert(sizeof(OrtApi) == 101 * sizeof(void*),
              "one pointer per table slot up to ReleaseSessionOptions");
