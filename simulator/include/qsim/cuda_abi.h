// The slice of the CUDA driver, cuBLAS and cuSOLVER C ABI that the simulator exports.
// Written from NVIDIA's public API documentation: only the types, numbers and
// calling conventions the product relies on, nothing more.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int CUresult;
typedef int CUdevice;
typedef unsigned long long CUdeviceptr;  // 64-bit device address
typedef struct QsimContext* CUcontext;
typedef struct QsimModule* CUmodule;
typedef struct QsimFunction* CUfunction;
typedef struct QsimStream* CUstream;

typedef int cublasStatus_t;
typedef struct QsimCublas* cublasHandle_t;
typedef int cublasOperation_t;   // 0 N, 1 T, 2 C
typedef int cudaDataType;        // CUDA_R_32F = 0, CUDA_R_64F = 1
typedef int cublasComputeType_t; // CUBLAS_COMPUTE_32F = 68, CUBLAS_COMPUTE_32F_FAST_TF32 = 77
typedef int cublasGemmAlgo_t;    // CUBLAS_GEMM_DEFAULT = -1

typedef int cusolverStatus_t;
typedef struct QsimCusolver* cusolverDnHandle_t;
}

namespace qsim {

// Driver statuses, written once: the enum below and the texts cuGetErrorName and
// cuGetErrorString return both come from this list. The numbers and texts are NVIDIA's.
#define QSIM_DRIVER_STATUSES(X)                                                                    \
  X(0, CUDA_SUCCESS, "no error")                                                                   \
  X(1, CUDA_ERROR_INVALID_VALUE, "invalid argument")                                               \
  X(2, CUDA_ERROR_OUT_OF_MEMORY, "out of memory")                                                  \
  X(3, CUDA_ERROR_NOT_INITIALIZED, "initialization error")                                         \
  X(100, CUDA_ERROR_NO_DEVICE, "no CUDA-capable device is detected")                               \
  X(101, CUDA_ERROR_INVALID_DEVICE, "invalid device ordinal")                                      \
  X(200, CUDA_ERROR_INVALID_IMAGE, "device kernel image is invalid")                               \
  X(201, CUDA_ERROR_INVALID_CONTEXT, "invalid device context")                                     \
  X(218, CUDA_ERROR_INVALID_PTX, "a PTX JIT compilation failed")                                   \
  X(222, CUDA_ERROR_UNSUPPORTED_PTX_VERSION, "the provided PTX was compiled with an unsupported toolchain.") \
  X(301, CUDA_ERROR_FILE_NOT_FOUND, "file not found")                                              \
  X(400, CUDA_ERROR_INVALID_HANDLE, "invalid resource handle")                                     \
  X(500, CUDA_ERROR_NOT_FOUND, "named symbol not found")                                           \
  X(600, CUDA_ERROR_NOT_READY, "device not ready")                                                 \
  X(700, CUDA_ERROR_ILLEGAL_ADDRESS, "an illegal memory access was encountered")                   \
  X(701, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "too many resources requested for launch")            \
  X(702, CUDA_ERROR_LAUNCH_TIMEOUT, "the launch timed out and was terminated")                     \
  X(710, CUDA_ERROR_ASSERT, "device-side assert triggered")                                        \
  X(714, CUDA_ERROR_HARDWARE_STACK_ERROR, "hardware stack error")                                  \
  X(715, CUDA_ERROR_ILLEGAL_INSTRUCTION, "an illegal instruction was encountered")                 \
  X(716, CUDA_ERROR_MISALIGNED_ADDRESS, "misaligned address")                                      \
  X(717, CUDA_ERROR_INVALID_ADDRESS_SPACE, "operation not supported on global/shared address space") \
  X(718, CUDA_ERROR_INVALID_PC, "invalid program counter")                                         \
  X(719, CUDA_ERROR_LAUNCH_FAILED, "unspecified launch failure")                                   \
  X(999, CUDA_ERROR_UNKNOWN, "unknown error")

enum : int {
#define QSIM_STATUS_ENUM(code, name, description) name = code,
  QSIM_DRIVER_STATUSES(QSIM_STATUS_ENUM)
#undef QSIM_STATUS_ENUM
};

enum : int {
  CUBLAS_STATUS_SUCCESS = 0,
  CUBLAS_STATUS_NOT_INITIALIZED = 1,
  CUBLAS_STATUS_ALLOC_FAILED = 3,
  CUBLAS_STATUS_INVALID_VALUE = 7,
  CUBLAS_STATUS_ARCH_MISMATCH = 8,
  CUBLAS_STATUS_MAPPING_ERROR = 11,
  CUBLAS_STATUS_EXECUTION_FAILED = 13,
  CUBLAS_STATUS_INTERNAL_ERROR = 14,
  CUBLAS_STATUS_NOT_SUPPORTED = 15,
};

enum : int {
  CUSOLVER_STATUS_SUCCESS = 0,
  CUSOLVER_STATUS_NOT_INITIALIZED = 1,
  CUSOLVER_STATUS_ALLOC_FAILED = 2,
  CUSOLVER_STATUS_INVALID_VALUE = 3,
  CUSOLVER_STATUS_ARCH_MISMATCH = 4,
  CUSOLVER_STATUS_EXECUTION_FAILED = 6,
  CUSOLVER_STATUS_INTERNAL_ERROR = 7,
  CUSOLVER_STATUS_NOT_SUPPORTED = 9,
};

constexpr int CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75;
constexpr int CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76;
constexpr int CUDA_R_32F = 0;
constexpr int CUDA_R_64F = 1;
constexpr int CUBLAS_COMPUTE_32F = 68;
constexpr int CUBLAS_COMPUTE_32F_FAST_TF32 = 77;

}  // namespace qsim
