#pragma once

#include <string>

#include "runtime/cuda_abi.h"
#include "runtime/library_loader.h"

// The CUDA driver entry points the library requires, written once: the table's members and
// the order of their lookup both come from this list. cuModuleUnload is required although
// nothing calls it, so a driver without it is refused like any incomplete driver.
#define QM_DRIVER_ENTRY_POINTS(X)                                                                    \
  X(cuInit, (unsigned int flags))                                                                    \
  X(cuDriverGetVersion, (int* version))                                                              \
  X(cuDeviceGetCount, (int* count))                                                                  \
  X(cuDeviceGet, (CUdevice * device, int ordinal))                                                   \
  X(cuDevicePrimaryCtxRetain, (CUcontext * context, CUdevice device))                                \
  X(cuCtxSetCurrent, (CUcontext context))                                                            \
  X(cuMemAlloc_v2, (CUdeviceptr * ptr, size_t bytes))                                                \
  X(cuMemFree_v2, (CUdeviceptr ptr))                                                                 \
  X(cuMemcpyHtoD_v2, (CUdeviceptr dst, const void* src, size_t bytes))                               \
  X(cuMemcpyDtoH_v2, (void* dst, CUdeviceptr src, size_t bytes))                                     \
  X(cuMemcpyDtoD_v2, (CUdeviceptr dst, CUdeviceptr src, size_t bytes))                               \
  X(cuCtxSynchronize, ())                                                                            \
  X(cuMemGetInfo_v2, (size_t * free_bytes, size_t* total_bytes))                                     \
  X(cuGetErrorName, (CUresult status, const char** name))                                            \
  X(cuGetErrorString, (CUresult status, const char** description))                                  \
  X(cuModuleLoad, (CUmodule * module, const char* path))                                             \
  X(cuModuleUnload, (CUmodule module))                                                               \
  X(cuModuleGetFunction, (CUfunction * function, CUmodule module, const char* name))                 \
  X(cuLaunchKernel, (CUfunction function, unsigned grid_x, unsigned grid_y, unsigned grid_z,         \
                     unsigned block_x, unsigned block_y, unsigned block_z, unsigned shared_bytes,    \
                     CUstream stream, void** params, void** extra))

// The resolved entry points: one process-wide table, filled by load_driver and never torn
// down.
struct CudaDriverApi {
  LibraryHandle module = nullptr;
  // Set once every required entry point resolved: a loaded module never changes, so later
  // calls need not look them up again.
  bool resolved = false;

#define QM_DRIVER_MEMBER(name, params) CUresult(*name) params = nullptr;
  QM_DRIVER_ENTRY_POINTS(QM_DRIVER_MEMBER)
#undef QM_DRIVER_MEMBER
  // Optional: only the TF32 product needs it.
  CUresult (*cuDeviceGetAttribute)(int* value, int attribute, CUdevice device) = nullptr;
  // Optional: waits for the device poll it so that the user can interrupt them
  // (runtime/device_wait.h); without it they block in the copy that needs the results.
  CUresult (*cuStreamQuery)(CUstream stream) = nullptr;

  int driver_version = 0;
  int device_count = 0;
  CUcontext context = nullptr;
};

CudaDriverApi& cuda_driver();

// Loads and initialises the driver and makes device 0's primary context current. Returns
// false with the reason in `message`; never raises. A lost device is such a reason.
bool load_driver(std::string& message);
