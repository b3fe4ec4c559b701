#pragma once

#include <string>

#include "runtime/cuda_abi.h"
#include "runtime/library_loader.h"

// The CUDA driver entry points the library uses, resolved at run time. One process-wide
// table, filled by load_driver and never torn down.
struct CudaDriverApi {
  LibraryHandle module = nullptr;

  CUresult (*cuInit)(unsigned int flags) = nullptr;
  CUresult (*cuDriverGetVersion)(int* version) = nullptr;
  CUresult (*cuDeviceGetCount)(int* count) = nullptr;
  CUresult (*cuDeviceGet)(CUdevice* device, int ordinal) = nullptr;
  CUresult (*cuDevicePrimaryCtxRetain)(CUcontext* context, CUdevice device) = nullptr;
  CUresult (*cuCtxSetCurrent)(CUcontext context) = nullptr;
  CUresult (*cuMemAlloc_v2)(CUdeviceptr* ptr, size_t bytes) = nullptr;
  CUresult (*cuMemFree_v2)(CUdeviceptr ptr) = nullptr;
  CUresult (*cuMemcpyHtoD_v2)(CUdeviceptr dst, const void* src, size_t bytes) = nullptr;
  CUresult (*cuMemcpyDtoH_v2)(void* dst, CUdeviceptr src, size_t bytes) = nullptr;
  CUresult (*cuMemcpyDtoD_v2)(CUdeviceptr dst, CUdeviceptr src, size_t bytes) = nullptr;
  CUresult (*cuCtxSynchronize)() = nullptr;
  CUresult (*cuMemGetInfo_v2)(size_t* free_bytes, size_t* total_bytes) = nullptr;
  CUresult (*cuGetErrorName)(CUresult status, const char** name) = nullptr;
  CUresult (*cuGetErrorString)(CUresult status, const char** description) = nullptr;
  CUresult (*cuModuleLoad)(CUmodule* module, const char* path) = nullptr;
  CUresult (*cuModuleUnload)(CUmodule module) = nullptr;
  CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module, const char* name) = nullptr;
  CUresult (*cuLaunchKernel)(CUfunction function, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                             unsigned block_x, unsigned block_y, unsigned block_z, unsigned shared_bytes,
                             CUstream stream, void** params, void** extra) = nullptr;
  // Optional: only the TF32 product needs it.
  CUresult (*cuDeviceGetAttribute)(int* value, int attribute, CUdevice device) = nullptr;

  int driver_version = 0;
  int device_count = 0;
  CUcontext context = nullptr;
};

CudaDriverApi& cuda_driver();

// Loads and initialises the driver and makes device 0's primary context current. Returns
// false with the reason in `message`; never raises.
bool load_driver(std::string& message);
