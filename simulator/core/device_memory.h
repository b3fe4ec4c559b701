// Simulated device memory: one large reserved address range that the host cannot touch
// except while the simulator itself does device work, so that a host-side dereference of
// a device pointer faults as it would on a GPU. The range also does what compute-sanitizer
// does on a real board:
//   memcheck   every allocation ends flush against an inaccessible guard page, the slack
//              that the 256-byte alignment leaves holds a canary checked after every piece
//              of device work, and freed ranges stay inaccessible (quarantined) for a while
//              before reuse; an access outside a live allocation breaks the context (700);
//   initcheck  fresh allocations are filled with all-ones bytes (NaN doubles, -1 integers);
//              in strict mode a shadow record of written bytes finds reads of bytes that
//              nothing wrote (initcheck.h).
// Device work opens only the allocations it touches, so its cost does not grow with the
// amount of memory alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core_export.h"
#include "qsim/cuda_abi.h"

namespace qsim {

constexpr uint64_t kDefaultDeviceBytes = 4ull << 30;
constexpr uint64_t kAllocationAlignment = 256;
// What fresh device memory holds: NaN as a double or float, -1 as an integer.
constexpr unsigned char kPoisonByte = 0xFF;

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
// Frees every live allocation, as destroying the context does.
QSIM_CORE_API void device_free_all();

// The simulated board's memory size; allocations beyond it fail with out of memory.
QSIM_CORE_API uint64_t device_capacity();
QSIM_CORE_API void set_device_capacity(uint64_t bytes);

// Where an address lies for a fault report: "0x... (8 bytes past the end of allocation
// 0x... of 80 bytes)", "... inside freed allocation ...", "... is not device memory".
QSIM_CORE_API std::string describe_device_address(CUdeviceptr ptr);
// The same for a range that is not inside one live allocation: names its first byte that
// is outside the allocation the range starts in.
QSIM_CORE_API std::string describe_device_range(CUdeviceptr ptr, uint64_t bytes);

// Prints the memcheck line for an access the caller refused before doing it (a BLAS
// operand that runs off its allocation) and breaks the context, as the kernel that made
// the access would on a GPU.
QSIM_CORE_API void report_device_fault(const char* work, const char* operand, CUdeviceptr ptr,
                                       uint64_t bytes);

// One piece of device work (a copy, a kernel launch, a BLAS or LAPACK call). It opens the
// allocations it is told about and nothing else; device work runs one piece at a time, as
// on one in-order stream. While it is alive a fault on device memory is the simulated
// device's: an access to a live allocation it was not told about opens that allocation
// (a pointer the scan of arguments could not see), any other access is recorded as an
// illegal address, its page is lent so the faulting thread can go on, and no further
// block of the kernel starts. finish() reports and breaks the context.
class QSIM_CORE_API DeviceWork {
 public:
  // `what` names the work in reports: "cuMemcpyHtoD", "kernel 'quillmere_add_f64'".
  explicit DeviceWork(std::string what);
  ~DeviceWork();
  DeviceWork(const DeviceWork&) = delete;
  DeviceWork& operator=(const DeviceWork&) = delete;

  // Opens the live allocation that `ptr` points into (or just past); false when none does.
  // Values that are not device addresses cost a compare.
  bool touch(CUdeviceptr ptr);

  // Set once an illegal access has been trapped; the launch engine stops starting blocks.
  const std::atomic<bool>& faulted() const;

  // Runs device code over the opened allocations and returns its status. In strict
  // initcheck mode, when an opened allocation has bytes nothing wrote, the code runs 3 times
  // (initcheck.h) and must then run deterministically: `serial` asks for that. A result
  // computed from unwritten bytes is reported and gives CUDA_ERROR_ILLEGAL_ADDRESS.
  int run(const std::function<int(bool serial)>& code);

  // Gives back lent pages, checks the canaries of every allocation the work opened, closes
  // them, and reports each fault on stderr. Returns 0, or CUDA_ERROR_ILLEGAL_ADDRESS after
  // breaking the context. Called by the destructor when the caller did not.
  int finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qsim
