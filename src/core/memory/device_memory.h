#pragma once

// Counted device allocations: temporaries owned by one routine call (DeviceBuffer) and the
// copy shortcuts the routines use to fill them.

#include <cstdint>
#include <vector>

#include "runtime/cuda_abi.h"

// Frees a counted allocation and uncounts it. A failing cuMemFree is ignored (the counter
// keeps the bytes), unless the device is lost: then the bytes can never be freed and are
// uncounted (runtime/device_loss.h). Without a loaded driver nothing is freed. While device
// work that the host abandoned still runs (runtime/device_wait.h), the free is put off until
// it ends and the bytes stay counted.
void free_device(CUdeviceptr ptr, uint64_t bytes);

// Makes the frees put off while abandoned device work ran; device_wait.cpp calls it once the
// stream is idle.
void free_put_off_device_memory();

// The byte size of `count` values of `value_size` bytes. A size that does not fit in 64 bits
// is one no device can hold, so it fails as such an allocation would: "cuMemAlloc: <CUDA
// out-of-memory text>". Every device allocation sizes itself through this one check.
uint64_t checked_bytes(uint64_t count, uint64_t value_size);

// A device temporary of `count` values of `value_size` bytes, freed when it goes out of
// scope (unwinding included). Allocation failure throws "cuMemAlloc: <CUDA text>". Zero
// values allocate nothing.
class DeviceBuffer {
 public:
  DeviceBuffer(uint64_t count, uint64_t value_size);
  ~DeviceBuffer();
  DeviceBuffer(DeviceBuffer&& other) noexcept;
  DeviceBuffer& operator=(DeviceBuffer&&) = delete;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  CUdeviceptr ptr() const { return ptr_; }
  uint64_t bytes() const { return bytes_; }
  template <class T>
  T* as() const {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(ptr_));
  }
  // Hands the allocation to a new owner (a tensor); this buffer then frees nothing.
  CUdeviceptr release();

 private:
  CUdeviceptr ptr_ = 0;
  uint64_t bytes_ = 0;
};

// A temporary filled from host memory, or from device memory; a failed copy throws with
// `context` and frees the temporary.
DeviceBuffer upload_buffer(const void* host, uint64_t count, uint64_t value_size, const char* context);
DeviceBuffer copy_buffer(CUdeviceptr source, uint64_t count, uint64_t value_size, const char* context);

// Copies `bytes` of host memory to the device; a failed copy throws with `context`.
void upload_bytes(CUdeviceptr target, const void* host, uint64_t bytes, const char* context);
// Copies `bytes` from one place in device memory to another (in order with the launches
// before it); a failed copy throws with `context`.
void copy_device_bytes(CUdeviceptr target, CUdeviceptr source, uint64_t bytes, const char* context);

// Fills a new tensor's block from host memory holding exactly its bytes; a failed copy
// throws with the context "cuMemcpyHtoD".
struct NativeBuffer;
void copy_to_device(const NativeBuffer& tensor, const void* host);

// Copies `bytes` from the device into host memory; a failed copy throws with `context`. The
// copy waits for the device's earlier work; the wait can be interrupted (device_wait.h).
void download_bytes(void* host, CUdeviceptr source, uint64_t bytes, const char* context);

// n values copied from the device; a failed copy throws with `context`.
template <class T>
std::vector<T> download_values(CUdeviceptr source, uint64_t n, const char* context) {
  std::vector<T> values(n, T{});
  download_bytes(values.data(), source, n * sizeof(T), context);
  return values;
}
std::vector<double> download_doubles(CUdeviceptr source, uint64_t n, const char* context);

