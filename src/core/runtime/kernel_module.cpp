#include "runtime/kernel_module.h"

#include <string>

#include "runtime/driver_api.h"
#include "runtime/errors.h"
#include "runtime/kernels.h"
#include "runtime/status.h"

KernelModule& kernel_module() {
  static KernelModule module;
  return module;
}

void module_not_loaded() { throw CoreError("The quillmere PTX module has not been loaded."); }

void require_module() {
  if (kernel_module().module == nullptr) module_not_loaded();
}

CUfunction get_kernel(const char* name) {
  require_module();
  CUfunction function = nullptr;
  throw_cuda(cuda_driver().cuModuleGetFunction(&function, kernel_module().module, name), "cuModuleGetFunction");
  return function;
}

LaunchShape shape_over(uint64_t n) {
  if (((n + 255) >> 40) != 0) throw CoreError("Native CUDA kernel launch is too large.");
  return {static_cast<unsigned>((n + 255) >> 8), 256, 0};
}

CUresult launch_raw(CUfunction function, const LaunchShape& shape, void** params) {
  return cuda_driver().cuLaunchKernel(function, shape.grid, shape.grid_y, 1, shape.block, 1, 1, shape.shared_bytes,
                                      nullptr, params, nullptr);
}

CUresult launch_kernel(CUfunction function, uint64_t n, void** params) {
  return launch_raw(function, shape_over(n), params);
}

void check_launch(CUresult status, const char* kernel_name) { throw_cuda(status, kernel_name); }

void zero_doubles(CUdeviceptr values, uint64_t n) { launch(kernels::fill_f64, n, values, 0.0, n); }

void zero_ints(CUdeviceptr values, uint64_t n) { launch(kernels::fill_i32, n, values, 0, n); }

void load_module(const char* path) {
  KernelModule& kernels = kernel_module();
  if (kernels.module != nullptr) return;
  CUmodule module = nullptr;
  throw_cuda(cuda_driver().cuModuleLoad(&module, path), "cuModuleLoad");
  kernels.module = module;
}
