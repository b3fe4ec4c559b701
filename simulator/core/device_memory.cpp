// Device memory is carved out of a PROT_NONE reservation. Pages become readable and
// writable only inside a DeviceAccess guard, so the host can reach device data solely
// through simulated device work (copies, kernels, BLAS and LAPACK calls).
#include "device_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>

namespace qsim {
namespace {

uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

struct Allocation {
  uint64_t requested;
  uint64_t reserved;  // rounded to the allocation alignment
};

class Arena {
 public:
  Arena() : page_(static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) {
    // Far more address space than any simulated board holds, so fragmentation never
    // decides an allocation; NORESERVE keeps it free until pages are touched.
    for (uint64_t want : {256ull << 30, 64ull << 30, 16ull << 30}) {
      void* p = mmap(nullptr, want, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED) {
        base_ = static_cast<char*>(p);
        reserved_ = want;
        break;
      }
    }
    if (!base_) {
      std::fprintf(stderr, "qsim: cannot reserve an address range for device memory\n");
      std::abort();
    }
    free_blocks_[0] = reserved_;
  }

  int alloc(uint64_t bytes, CUdeviceptr* out) {
    if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes > capacity_ || in_use_ > capacity_ - bytes) return CUDA_ERROR_OUT_OF_MEMORY;
    const uint64_t rounded = round_up(bytes, kAllocationAlignment);
    for (auto it = free_blocks_.begin(); it != free_blocks_.end(); ++it) {
      if (it->second < rounded) continue;
      const uint64_t offset = it->first;
      const uint64_t left = it->second - rounded;
      free_blocks_.erase(it);
      if (left) free_blocks_[offset + rounded] = left;
      live_[offset] = Allocation{bytes, rounded};
      in_use_ += bytes;
      widen_span(round_up(offset + rounded, page_));
      *out = reinterpret_cast<CUdeviceptr>(base_ + offset);
      return CUDA_SUCCESS;
    }
    return CUDA_ERROR_OUT_OF_MEMORY;
  }

  int release(CUdeviceptr ptr) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t offset;
    if (!offset_of(ptr, &offset)) return CUDA_ERROR_INVALID_VALUE;
    auto it = live_.find(offset);
    if (it == live_.end()) return CUDA_ERROR_INVALID_VALUE;
    uint64_t start = offset, size = it->second.reserved;
    in_use_ -= it->second.requested;
    live_.erase(it);
    auto next = free_blocks_.find(start + size);
    if (next != free_blocks_.end()) {
      size += next->second;
      free_blocks_.erase(next);
    }
    auto after = free_blocks_.lower_bound(start);
    if (after != free_blocks_.begin()) {
      auto prev = std::prev(after);
      if (prev->first + prev->second == start) {
        start = prev->first;
        size += prev->second;
        free_blocks_.erase(prev);
      }
    }
    free_blocks_[start] = size;
    give_back_pages(start, size);
    return CUDA_SUCCESS;
  }

  bool range_live(CUdeviceptr ptr, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t offset;
    if (bytes == 0 || !offset_of(ptr, &offset)) return false;
    auto it = live_.upper_bound(offset);
    if (it == live_.begin()) return false;
    --it;
    const uint64_t end = it->first + it->second.requested;
    return offset >= it->first && offset < end && bytes <= end - offset;
  }

  LiveTotals totals() {
    std::lock_guard<std::mutex> lock(mu_);
    return LiveTotals{in_use_, static_cast<int>(live_.size())};
  }

  uint64_t capacity() {
    std::lock_guard<std::mutex> lock(mu_);
    return capacity_;
  }
  void set_capacity(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    capacity_ = bytes;
  }

  void open() {
    std::lock_guard<std::mutex> lock(access_mu_);
    if (open_count_++ == 0) protect(0, open_span_, PROT_READ | PROT_WRITE);
  }
  void close() {
    std::lock_guard<std::mutex> lock(access_mu_);
    if (--open_count_ == 0) protect(0, open_span_, PROT_NONE);
  }

 private:
  bool offset_of(CUdeviceptr ptr, uint64_t* offset) const {
    const uint64_t b = reinterpret_cast<uint64_t>(base_);
    if (ptr < b || ptr >= b + reserved_) return false;
    *offset = ptr - b;
    return true;
  }

  // The span the guards open grows with the highest allocation ever made; a guard that
  // is open while memory is allocated (a kernel allocating through the host is not a
  // thing, but BLAS threads may overlap another thread's cuMemAlloc) opens the growth too.
  void widen_span(uint64_t span) {
    std::lock_guard<std::mutex> lock(access_mu_);
    if (span <= open_span_) return;
    if (open_count_ > 0) protect(open_span_, span - open_span_, PROT_READ | PROT_WRITE);
    open_span_ = span;
  }

  // Whole pages of a free block go back to the system, so large freed buffers do not
  // keep host memory.
  void give_back_pages(uint64_t start, uint64_t size) {
    const uint64_t first = round_up(start, page_);
    uint64_t last = (start + size) / page_ * page_;
    std::lock_guard<std::mutex> lock(access_mu_);
    if (last > open_span_) last = open_span_;
    if (last > first) madvise(base_ + first, last - first, MADV_DONTNEED);
  }

  void protect(uint64_t from, uint64_t bytes, int prot) {
    if (bytes == 0) return;
    if (mprotect(base_ + from, bytes, prot) != 0) {
      std::perror("qsim: mprotect of device memory");
      std::abort();
    }
  }

  const uint64_t page_;
  char* base_ = nullptr;
  uint64_t reserved_ = 0;

  std::mutex mu_;  // taken before access_mu_ when both are needed
  std::map<uint64_t, uint64_t> free_blocks_;  // offset -> size, coalesced
  std::map<uint64_t, Allocation> live_;       // offset -> allocation
  uint64_t in_use_ = 0;
  uint64_t capacity_ = kDefaultDeviceBytes;

  std::mutex access_mu_;
  int open_count_ = 0;
  uint64_t open_span_ = 0;
};

// Never destroyed: kernels or BLAS threads may still be finishing while the process exits.
Arena& arena() {
  static Arena* a = new Arena();
  return *a;
}

}  // namespace

int device_alloc(uint64_t bytes, CUdeviceptr* out) { return arena().alloc(bytes, out); }
int device_free(CUdeviceptr ptr) { return arena().release(ptr); }
bool device_range_live(CUdeviceptr ptr, uint64_t bytes) { return arena().range_live(ptr, bytes); }
LiveTotals device_live() { return arena().totals(); }
uint64_t device_capacity() { return arena().capacity(); }
void set_device_capacity(uint64_t bytes) { arena().set_capacity(bytes); }

DeviceAccess::DeviceAccess() { arena().open(); }
DeviceAccess::~DeviceAccess() { arena().close(); }

}  // namespace qsim
