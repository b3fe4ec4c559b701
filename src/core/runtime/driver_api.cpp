#include "runtime/driver_api.h"

#include "runtime/device_loss.h"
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
  // The driver would load and answer, but the context it gives is broken for good.
  if (device_loss().lost) {
    message = device_lost_message();
    return false;
  }
  CudaDriverApi& api = cuda_driver();
  if (api.module == nullptr) {
    api.module = load_library("QUILLMERE_CUDA_DRIVER_PATH", kDriverName);
    if (api.module == nullptr) {
      message = "The NVIDIA CUDA Driver library could not be loaded.";
      return false;
    }
  }

  // Looked up in the list's order until all are found (a dlsym each would cost every
  // routine more than its launch on the simulator).
  if (!api.resolved) {
#define QM_DRIVER_SLOT(name, params) symbol_slot(#name, api.name),
    const bool complete = resolve_symbols(api.module, {QM_DRIVER_ENTRY_POINTS(QM_DRIVER_SLOT)});
#undef QM_DRIVER_SLOT
    if (!complete) {
      message = "The CUDA Driver library is missing required symbols.";
      return false;
    }
    // Optional: a null result is kept.
    resolve_symbols(api.module, {symbol_slot("cuDeviceGetAttribute", api.cuDeviceGetAttribute)});
    resolve_symbols(api.module, {symbol_slot("cuStreamQuery", api.cuStreamQuery)});
    api.resolved = true;
  }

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
