#include "runtime/status.h"

#include <stdexcept>

#include "host/r_bridge.h"
#include "runtime/driver_api.h"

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

void check_cuda(CUresult status, const char* context) {
  if (status != CUDA_SUCCESS) raise_host_error(std::string(context) + ": " + cuda_error_text(status));
}

void throw_cuda(CUresult status, const char* context) {
  if (status != CUDA_SUCCESS) throw std::runtime_error(std::string(context) + ": " + cuda_error_text(status));
}

void raise_cublas(cublasStatus_t status, const char* context) {
  raise_host_error(std::string(context) + ": " + cublas_error_text(status));
}

void throw_cusolver(cusolverStatus_t status, const char* context) {
  if (status != 0) throw std::runtime_error(std::string(context) + ": " + cusolver_error_text(status));
}
