// The CUDA driver entry points the product resolves, over the simulator's core. Every
// entry first honours a failure armed for it by name (qsim_fail_call), then makes the
// real driver's checks in the real driver's order.
#include <cstdio>
#include <cstring>

#include "core_export.h"
#include "device_memory.h"
#include "device_state.h"
#include "device_stream.h"
#include "driver_status_text.h"
#include "fault_injection.h"
#include "initcheck.h"
#include "memory_calls.h"
#include "module_registry.h"
#include "qsim/cuda_abi.h"

using namespace qsim;

#define QSIM_RETURN_IF(status_expression)   \
  do {                                      \
    const int status_ = (status_expression); \
    if (status_ != CUDA_SUCCESS) return status_; \
  } while (0)

namespace {

constexpr int kDriverVersion = 12000;
constexpr int kMultiprocessors = 16;
// CUdevice_attribute values run from 1 up to this bound in CUDA 12; a code inside it
// that the simulator has no figure for reads as 1, anything outside is refused.
constexpr int kLastDeviceAttribute = 133;

int device_check(CUdevice device) {
  if (!driver_initialised()) return CUDA_ERROR_NOT_INITIALIZED;
  if (device < 0 || device >= device_count()) return CUDA_ERROR_INVALID_DEVICE;
  return CUDA_SUCCESS;
}

// A copy fault armed through qsim_fail_copy, counted over HtoD, DtoH and DtoD alike.
int armed_copy_fault() {
  Fault fault;
  return take_fault(FaultSite::copy, &fault) ? fault.status : CUDA_SUCCESS;
}

// The real driver checks a synchronous copy against its allocation table and refuses a
// range outside one allocation with an invalid value, before any device access; the
// simulator does the same and says on stderr where the range ran out.
bool copy_range_live(const char* call, const char* side, CUdeviceptr ptr, size_t bytes) {
  if (device_range_live(ptr, bytes)) return true;
  std::fprintf(stderr, "qsim: memcheck: %s: %s %s: CUDA_ERROR_INVALID_VALUE\n", call, side,
               describe_device_range(ptr, bytes).c_str());
  return false;
}

}  // namespace

QSIM_EXPORT CUresult cuInit(unsigned flags) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  mark_driver_initialised();
  return CUDA_SUCCESS;
}

QSIM_EXPORT CUresult cuDriverGetVersion(int* version) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!version) return CUDA_ERROR_INVALID_VALUE;
  *version = kDriverVersion;
  return CUDA_SUCCESS;
}

QSIM_EXPORT CUresult cuDeviceGetCount(int* count) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!driver_initialised()) return CUDA_ERROR_NOT_INITIALIZED;
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  *count = device_count();
  return CUDA_SUCCESS;
}

QSIM_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!driver_initialised()) return CUDA_ERROR_NOT_INITIALIZED;
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  QSIM_RETURN_IF(device_check(ordinal));
  *device = ordinal;
  return CUDA_SUCCESS;
}

#ifndef QSIM_WITHOUT_DEVICE_ATTRIBUTE
QSIM_EXPORT CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice device) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!driver_initialised()) return CUDA_ERROR_NOT_INITIALIZED;
  if (!value || attribute < 1 || attribute > kLastDeviceAttribute) return CUDA_ERROR_INVALID_VALUE;
  QSIM_RETURN_IF(device_check(device));
  switch (attribute) {
    case 1: *value = 1024; break;        // max threads per block
    case 2: case 3: *value = 1024; break;  // max block dim x, y
    case 4: *value = 64; break;          // max block dim z
    case 5: *value = 2147483647; break;  // max grid dim x
    case 6: case 7: *value = 65535; break;  // max grid dim y, z
    case 8: *value = 49152; break;       // shared memory per block
    case 12: case 82: *value = 65536; break;  // registers per block, per multiprocessor
    case 97: *value = 166912; break;     // shared memory per block, opted in (sm_80)
    case 10: *value = 32; break;         // warp size
    case 16: *value = kMultiprocessors; break;
    case 39: *value = 2048; break;       // max threads per multiprocessor
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: *value = compute_major(); break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: *value = 0; break;
    default: *value = 1; break;
  }
  return CUDA_SUCCESS;
}
#endif

QSIM_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!driver_initialised()) return CUDA_ERROR_NOT_INITIALIZED;
  if (!context) return CUDA_ERROR_INVALID_VALUE;
  QSIM_RETURN_IF(device_check(device));
  *context = primary_context(device);
  retain_primary_context(device);
  return CUDA_SUCCESS;
}

// Releasing the last reference destroys the primary context; a reset destroys it at once,
// whoever still holds it. Either way its allocations and modules go and a sticky error is
// gone: this is the only way a broken context is mended.
QSIM_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(device_check(device));
  const int left = release_primary_context(device);
  if (left < 0) return CUDA_ERROR_INVALID_CONTEXT;
  if (left == 0) destroy_context();
  return CUDA_SUCCESS;
}

QSIM_EXPORT CUresult cuDevicePrimaryCtxReset_v2(CUdevice device) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(device_check(device));
  destroy_context();
  return CUDA_SUCCESS;
}

QSIM_EXPORT CUresult cuCtxSetCurrent(CUcontext context) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!driver_initialised()) return CUDA_ERROR_NOT_INITIALIZED;
  // Null unbinds the thread's context, as in the real driver.
  if (context && !is_primary_context(context)) return CUDA_ERROR_INVALID_CONTEXT;
  set_current_context(context);
  return CUDA_SUCCESS;
}

QSIM_EXPORT CUresult cuCtxSynchronize(void) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  return take_deferred_error();
}

// Asks, without waiting, whether the stream has finished its work: CUDA_ERROR_NOT_READY
// while a cuBLAS or cuSOLVER call still runs (device_stream.h). Only the default stream
// exists. A broken context reports its error, as every call that needs the context does;
// an asynchronous error waits for the next synchronising call.
QSIM_EXPORT CUresult cuStreamQuery(CUstream stream) {
  int armed_status;
  if (take_call_fault(__func__, &armed_status)) return armed_status;
  QSIM_RETURN_IF(require_context());
  if (stream) return CUDA_ERROR_INVALID_HANDLE;
  return stream_idle() ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY;
}

QSIM_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* ptr, size_t bytes) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  if (!ptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  Fault fault;
  if (take_fault(FaultSite::alloc, &fault)) return fault.status;
  const int status = device_alloc(bytes, ptr);
  if (status == CUDA_SUCCESS) record_alloc_call(bytes);
  return status;
}

QSIM_EXPORT CUresult cuMemFree_v2(CUdeviceptr ptr) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  const int context_status = require_context();
  if (context_status != CUDA_SUCCESS) {
    // A broken context frees nothing more: the memory stays taken until the context is
    // destroyed, and then goes with it.
    if (breaks_context(context_status)) abandon_allocation(ptr);
    return context_status;
  }
  const int status = device_free(ptr);
  if (status == CUDA_SUCCESS) record_free_call();
  return status;
}

QSIM_EXPORT CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  if (!free_bytes || !total_bytes) return CUDA_ERROR_INVALID_VALUE;
  const uint64_t total = device_capacity();
  const uint64_t used = device_live().bytes;
  *total_bytes = total;
  *free_bytes = used >= total ? 0 : total - used;
  return CUDA_SUCCESS;
}

QSIM_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t bytes) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  if (bytes && (!src || !copy_range_live(__func__, "destination", dst, bytes)))
    return CUDA_ERROR_INVALID_VALUE;
  QSIM_RETURN_IF(armed_copy_fault());
  if (!bytes) return CUDA_SUCCESS;
  DeviceWork work(__func__);
  work.touch(dst);
  std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
  mark_device_written(dst, bytes);
  return work.finish();
}

QSIM_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t bytes) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  // A device-to-host copy waits for the device, so it is where an asynchronous fault
  // surfaces; the data it would have copied is not trustworthy and is not copied.
  QSIM_RETURN_IF(take_deferred_error());
  if (bytes && (!dst || !copy_range_live(__func__, "source", src, bytes)))
    return CUDA_ERROR_INVALID_VALUE;
  QSIM_RETURN_IF(armed_copy_fault());
  if (!bytes) return CUDA_SUCCESS;
  DeviceWork work(__func__);
  work.touch(src);
  std::memcpy(dst, reinterpret_cast<const void*>(src), bytes);
  return work.finish();
}

QSIM_EXPORT CUresult cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  if (bytes && (!copy_range_live(__func__, "destination", dst, bytes) ||
                !copy_range_live(__func__, "source", src, bytes)))
    return CUDA_ERROR_INVALID_VALUE;
  QSIM_RETURN_IF(armed_copy_fault());
  if (!bytes) return CUDA_SUCCESS;
  DeviceWork work(__func__);
  work.touch(dst);
  work.touch(src);
  std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), bytes);
  copy_device_written(dst, src, bytes);
  return work.finish();
}

QSIM_EXPORT CUresult cuGetErrorName(CUresult status, const char** name) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!name) return CUDA_ERROR_INVALID_VALUE;
  const char* description;
  return driver_status_text(status, name, &description) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

QSIM_EXPORT CUresult cuGetErrorString(CUresult status, const char** text) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!text) return CUDA_ERROR_INVALID_VALUE;
  const char* name;
  return driver_status_text(status, &name, text) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

QSIM_EXPORT CUresult cuModuleLoad(CUmodule* module, const char* path) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  return load_module(module, path);
}

#ifndef QSIM_WITHOUT_MODULE_UNLOAD
QSIM_EXPORT CUresult cuModuleUnload(CUmodule module) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  return unload_module(module);
}
#endif

QSIM_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  return get_function(function, module, name);
}

QSIM_EXPORT CUresult cuFuncSetAttribute(CUfunction function, int attribute, int value) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  return set_function_attribute(function, attribute, value);
}

QSIM_EXPORT CUresult cuFuncGetAttribute(int* value, int attribute, CUfunction function) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  return get_function_attribute(value, attribute, function);
}

QSIM_EXPORT CUresult cuLaunchKernel(CUfunction function, unsigned grid_x, unsigned grid_y,
                                    unsigned grid_z, unsigned block_x, unsigned block_y,
                                    unsigned block_z, unsigned shared_bytes, CUstream,
                                    void** params, void** extra) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  QSIM_RETURN_IF(require_context());
  const LaunchGeometry geometry{{grid_x, grid_y, grid_z}, {block_x, block_y, block_z}, shared_bytes};
  return launch_function(function, geometry, params, extra);
}
