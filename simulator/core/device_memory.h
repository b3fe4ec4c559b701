// Simulated device memory: one large reserved address range that the host cannot touch
// except while the simulator itself does device work, so that a host-side dereference of
// a device pointer faults as it would on a GPU.
#pragma once

#include <cstdint>

#include "core_export.h"
#include "qsim/cuda_abi.h"

namespace qsim {

constexpr uint64_t kDefaultDeviceBytes = 4ull << 30;
constexpr uint64_t kAllocationAlignment = 256;

// 0, CUDA_ERROR_INVALID_VALUE (0 bytes) or CUDA_ERROR_OUT_OF_MEMORY.
QSIM_CORE_API int device_alloc(uint64_t bytes, CUdeviceptr* out);
// 0, or CUDA_ERROR_INVALID_VALUE when `ptr` is not the start of a live allocation.
QSIM_CORE_API int device_free(CUdeviceptr ptr);
// True when [ptr, ptr + bytes) lies inside one live allocation (bytes > 0).
QSIM_CORE_API bool device_range_live(CUdeviceptr ptr, uint64_t bytes);

struct LiveTotals {
  uint64_t bytes;  // as requested by the callers
  int count;
};
QSIM_CORE_API LiveTotals device_live();

// The simulated board's memory size; allocations beyond it fail with out of memory.
QSIM_CORE_API uint64_t device_capacity();
QSIM_CORE_API void set_device_capacity(uint64_t bytes);

// Opens the used part of device memory to the host for the guard's lifetime. Re-entrant
// and thread-safe: the range closes again when the last guard anywhere goes away.
class QSIM_CORE_API DeviceAccess {
 public:
  DeviceAccess();
  ~DeviceAccess();
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;
};

}  // namespace qsim
