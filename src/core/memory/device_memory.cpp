#include "memory/device_memory.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "memory/device_pool.h"
#include "memory/memory_counters.h"
#include "memory/native_buffer.h"
#include "runtime/device_wait.h"
#include "runtime/device_loss.h"
#include "runtime/driver_api.h"
#include "runtime/status.h"

namespace {

struct PutOffFree {
  CUdeviceptr ptr;
  uint64_t bytes;
};
// Routines and finalizers run on R's main thread only.
std::vector<PutOffFree>& put_off_frees() {
  static std::vector<PutOffFree> frees;
  return frees;
}

void free_now(CUdeviceptr ptr, uint64_t bytes) {
  if (pool_keep(ptr, bytes)) {
    count_free(bytes);
    return;
  }
  const CUresult status = cuda_driver().cuMemFree_v2(ptr);
  if (status == CUDA_SUCCESS) {
    count_free(bytes);
    return;
  }
  // A context broken for good frees nothing more: the memory comes back only with the
  // process, so it is taken off the counters, which would otherwise never be right again.
  // Any other failure keeps the bytes counted.
  note_driver_status(status, "cuMemFree");
  if (device_loss().lost) uncount_lost_memory(bytes);
}

}  // namespace

void free_device(CUdeviceptr ptr, uint64_t bytes) {
  const CudaDriverApi& driver = cuda_driver();
  if (ptr == 0 || driver.cuMemFree_v2 == nullptr) return;
  if (!abandoned_work_finished()) {
    try {
      put_off_frees().push_back(PutOffFree{ptr, bytes});
      return;
    } catch (const std::bad_alloc&) {
      // No room to remember it: free now, which waits for the device.
    }
  }
  free_now(ptr, bytes);
}

void free_put_off_device_memory() {
  std::vector<PutOffFree> frees;
  frees.swap(put_off_frees());
  for (const PutOffFree& f : frees) free_now(f.ptr, f.bytes);
}

uint64_t checked_bytes(uint64_t count, uint64_t value_size) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, value_size, &bytes)) throw_cuda(CUDA_ERROR_OUT_OF_MEMORY, "cuMemAlloc");
  return bytes;
}

DeviceBuffer::DeviceBuffer(uint64_t count, uint64_t value_size) : bytes_(checked_bytes(count, value_size)) {
  if (bytes_ == 0) return;
  if (!pool_take(bytes_, &ptr_)) {
    CUresult status = cuda_driver().cuMemAlloc_v2(&ptr_, bytes_);
    // What the pool keeps goes back to the driver before the device counts as full.
    if (status == CUDA_ERROR_OUT_OF_MEMORY && pool_trim() > 0) status = cuda_driver().cuMemAlloc_v2(&ptr_, bytes_);
    throw_cuda(status, "cuMemAlloc");
  }
  count_allocation(bytes_);
}

DeviceBuffer::~DeviceBuffer() { free_device(ptr_, bytes_); }

DeviceBuffer::DeviceBuffer(DeviceBuffer&& other) noexcept : ptr_(other.ptr_), bytes_(other.bytes_) {
  other.ptr_ = 0;
  other.bytes_ = 0;
}

CUdeviceptr DeviceBuffer::release() {
  const CUdeviceptr ptr = ptr_;
  ptr_ = 0;
  bytes_ = 0;
  return ptr;
}

DeviceBuffer upload_buffer(const void* host, uint64_t count, uint64_t value_size, const char* context) {
  DeviceBuffer buffer(count, value_size);
  if (buffer.bytes() > 0) throw_cuda(cuda_driver().cuMemcpyHtoD_v2(buffer.ptr(), host, buffer.bytes()), context);
  return buffer;
}

DeviceBuffer copy_buffer(CUdeviceptr source, uint64_t count, uint64_t value_size, const char* context) {
  DeviceBuffer buffer(count, value_size);
  if (buffer.bytes() > 0) throw_cuda(cuda_driver().cuMemcpyDtoD_v2(buffer.ptr(), source, buffer.bytes()), context);
  return buffer;
}

void copy_device_bytes(CUdeviceptr target, CUdeviceptr source, uint64_t bytes, const char* context) {
  if (bytes > 0) throw_cuda(cuda_driver().cuMemcpyDtoD_v2(target, source, bytes), context);
}

void upload_bytes(CUdeviceptr target, const void* host, uint64_t bytes, const char* context) {
  throw_cuda(cuda_driver().cuMemcpyHtoD_v2(target, host, bytes), context);
}

void copy_to_device(const NativeBuffer& tensor, const void* host) {
  upload_bytes(tensor.data, host, tensor.bytes, "cuMemcpyHtoD");
}

void download_bytes(void* host, CUdeviceptr source, uint64_t bytes, const char* context) {
  await_device();
  throw_cuda(cuda_driver().cuMemcpyDtoH_v2(host, source, bytes), context);
}

std::vector<double> download_doubles(CUdeviceptr source, uint64_t n, const char* context) {
  return download_values<double>(source, n, context);
}
