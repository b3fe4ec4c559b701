#include "runtime/status.h"

#include <stdexcept>

#include "runtime/device_loss.h"
#include "runtime/driver_api.h"
#include "runtime/errors.h"

std::string cuda_error_text(CUresult status) {
  const CudaDriverApi& api = cuda_driver();
  const char* name = nullptr;
  const char* description = nullptr;
  if (api.cuGetErrorName != nullptr) api.cuGetErrorName(status, &name);
  if (api.cuGetErrorString != nullptr) api.cuGetErrorString(status, &description);
  std::string text = "CUDA error " + std::to_string(status);
  if (name != nullptr) text += std::string(" (") + name + ")";
  if (description != nullptr) text += std::string(": ") + description;
  return text;
}

std::string cublas_error_text(cublasStatus_t status) { return "cuBLAS error " + std::to_string(status); }

std::string cusolver_error_text(cusolverStatus_t status) { return "cuSOLVER error " + std::to_string(status); }

namespace {

// cuBLAS and cuSOLVER have no name lookup; these are their documented status names.
const char* cublas_status_name(cublasStatus_t status) {
  switch (status) {
    case 1: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case 3: return "CUBLAS_STATUS_ALLOC_FAILED";
    case 7: return "CUBLAS_STATUS_INVALID_VALUE";
    case 8: return "CUBLAS_STATUS_ARCH_MISMATCH";
    case 11: return "CUBLAS_STATUS_MAPPING_ERROR";
    case 13: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case 14: return "CUBLAS_STATUS_INTERNAL_ERROR";
    case 15: return "CUBLAS_STATUS_NOT_SUPPORTED";
    case 16: return "CUBLAS_STATUS_LICENSE_ERROR";
    default: return "";
  }
}

const char* cusolver_status_name(cusolverStatus_t status) {
  switch (status) {
    case 1: return "CUSOLVER_STATUS_NOT_INITIALIZED";
    case 2: return "CUSOLVER_STATUS_ALLOC_FAILED";
    case 3: return "CUSOLVER_STATUS_INVALID_VALUE";
    case 4: return "CUSOLVER_STATUS_ARCH_MISMATCH";
    case 5: return "CUSOLVER_STATUS_MAPPING_ERROR";
    case 6: return "CUSOLVER_STATUS_EXECUTION_FAILED";
    case 7: return "CUSOLVER_STATUS_INTERNAL_ERROR";
    case 8: return "CUSOLVER_STATUS_MATRIX_TYPE_NOT_SUPPORTED";
    case 9: return "CUSOLVER_STATUS_NOT_SUPPORTED";
    default: return "";
  }
}

std::string cuda_status_name(CUresult status) {
  const CudaDriverApi& api = cuda_driver();
  const char* name = nullptr;
  if (api.cuGetErrorName != nullptr) api.cuGetErrorName(status, &name);
  return name != nullptr ? name : "";
}

}  // namespace

void throw_cuda(CUresult status, const char* context) {
  if (status == CUDA_SUCCESS) return;
  note_driver_status(status, context);
  throw DeviceError(DeviceLibrary::Driver, status, cuda_status_name(status), context, cuda_error_text(status));
}

void raise_cublas(cublasStatus_t status, const char* context) {
  probe_context(context);
  throw DeviceError(DeviceLibrary::Cublas, status, cublas_status_name(status), context, cublas_error_text(status));
}

void throw_cusolver(cusolverStatus_t status, const char* context) {
  if (status == 0) return;
  probe_context(context);
  throw DeviceError(DeviceLibrary::Cusolver, status, cusolver_status_name(status), context,
                    cusolver_error_text(status));
}
