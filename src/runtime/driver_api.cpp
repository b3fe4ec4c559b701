#include "runtime/driver_api.h"

#include "runtime/status.h"

namespace {

#ifdef _WIN32
constexpr const char* kDriverName = "nvcuda.dll";
#else
constexpr const char* kDriverName = "libcuda.so.1";
#endif

}  // namespace

CudaDriverApi& cuda_driver() {
  static CudaDriverApi api;
  return api;
}

bool load_driver(std::string& message) {
  CudaDriverApi& api = cuda_driver();
  if (api.module == nullptr) {
    api.module = load_library("QUILLMERE_CUDA_DRIVER_PATH", {kDriverName});
    if (api.module == nullptr) {
      message = "The NVIDIA CUDA Driver library could not be loaded.";
      return false;
    }
  }

  // Looked up at every call, in this order; cuModuleUnload is required although nothing
  // calls it, so a driver without it is refused like any incomplete driver.
  const bool complete = resolve_symbols(
      api.module, {symbol_slot("cuInit", api.cuInit), symbol_slot("cuDriverGetVersion", api.cuDriverGetVersion),
                   symbol_slot("cuDeviceGetCount", api.cuDeviceGetCount), symbol_slot("cuDeviceGet", api.cuDeviceGet),
                   symbol_slot("cuDevicePrimaryCtxRetain", api.cuDevicePrimaryCtxRetain),
                   symbol_slot("cuCtxSetCurrent", api.cuCtxSetCurrent), symbol_slot("cuMemAlloc_v2", api.cuMemAlloc_v2),
                   symbol_slot("cuMemFree_v2", api.cuMemFree_v2), symbol_slot("cuMemcpyHtoD_v2", api.cuMemcpyHtoD_v2),
                   symbol_slot("cuMemcpyDtoH_v2", api.cuMemcpyDtoH_v2), symbol_slot("cuMemcpyDtoD_v2", api.cuMemcpyDtoD_v2),
                   symbol_slot("cuCtxSynchronize", api.cuCtxSynchronize), symbol_slot("cuMemGetInfo_v2", api.cuMemGetInfo_v2),
                   symbol_slot("cuGetErrorName", api.cuGetErrorName), symbol_slot("cuGetErrorString", api.cuGetErrorString),
                   symbol_slot("cuModuleLoad", api.cuModuleLoad), symbol_slot("cuModuleUnload", api.cuModuleUnload),
                   symbol_slot("cuModuleGetFunction", api.cuModuleGetFunction),
                   symbol_slot("cuLaunchKernel", api.cuLaunchKernel)});
  if (!complete) {
    message = "The CUDA Driver library is missing required symbols.";
    return false;
  }
  // Optional: a null result is kept.
  resolve_symbols(api.module, {symbol_slot("cuDeviceGetAttribute", api.cuDeviceGetAttribute)});

  CUresult status = api.cuInit(0);
  if (status == CUDA_SUCCESS) status = api.cuDriverGetVersion(&api.driver_version);
  if (status == CUDA_SUCCESS) status = api.cuDeviceGetCount(&api.device_count);
  if (status != CUDA_SUCCESS) {
    message = cuda_error_text(status);
    return false;
  }
  if (api.device_count <= 0) {
    message = "The CUDA driver reported no devices.";
    return false;
  }

  if (api.context == nullptr) {
    CUdevice device = 0;
    CUcontext context = nullptr;
    status = api.cuDeviceGet(&device, 0);
    if (status == CUDA_SUCCESS) status = api.cuDevicePrimaryCtxRetain(&context, device);
    if (status != CUDA_SUCCESS) {
      message = cuda_error_text(status);
      return false;
    }
    api.context = context;
  }

  status = api.cuCtxSetCurrent(api.context);
  if (status != CUDA_SUCCESS) {
    message = cuda_error_text(status);
    return false;
  }
  return true;
}
