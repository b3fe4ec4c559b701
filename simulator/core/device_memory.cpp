// Device memory is carved out of a PROT_NONE reservation in whole pages:
//
//   | front slack | the caller's block | tail slack | guard page |
//     (canary)      (poisoned when new)  (canary)     never opened
//
// The block starts 256-byte aligned and, rounded up to 256, ends where the guard page
// begins, so a kernel running off the end faults at once and a store into the up to 255
// bytes of alignment slack is caught by the canary. Pages become readable and writable
// only while a DeviceWork that touches their allocation is alive.
//
// Where the CPU has memory protection keys, live allocations stay readable and writable
// under one key for their whole life, and device work opens them by granting the key to its
// OS thread (a register write) instead of by mprotect: two system calls per piece of work
// and allocation were most of what a small launch cost. Host code still faults on device
// memory outside device work, since its thread holds no grant. Threads the simulator did
// not start (OpenBLAS's workers) fault on their first access during device work and get
// the grant there (grant_key_in_frame). Without keys, allocations are opened and closed
// with mprotect.
#include "device_memory.h"

#include <cpuid.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "device_state.h"
#include "device_stream.h"
#include "global_checks.h"
#include "host_execution.h"
#include "initcheck.h"
#include "wild_access.h"

namespace qsim {

class BlockRunner;
// Non-null on a worker thread while it runs the blocks of a kernel (host_execution.cpp).
extern thread_local BlockRunner* t_running_block;

namespace {

uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// Slack bytes hold this repeating pattern; anything else there was stored by device code.
constexpr unsigned char kCanary[8] = {0xde, 0xad, 0xbe, 0xef, 0xca, 0xfe, 0xf0, 0x0d};
unsigned char canary_for(uint64_t offset) { return kCanary[offset & 7]; }

// The pattern laid out over more than a page of slack, so filling and checking a slack
// range is one memcpy or memcmp from offset (start & 7).
struct CanaryRun {
  unsigned char bytes[65536 + 8];
  CanaryRun() {
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = canary_for(i);
  }
};
const unsigned char* canary_run(uint64_t from) {
  static const CanaryRun run;
  return run.bytes + (from & 7);
}

// Freed ranges smaller than this keep their pages (they stay inaccessible all the same);
// giving back a few pages costs more than it saves.
constexpr uint64_t kGiveBackBytes = 64 * 1024;

// The pages of a freed range at least this large are moved out of the reservation
// (mremap) and kept, up to kSpareBytes in all, for the next large allocation to take over:
// its poisoning then overwrites pages already there instead of faulting in pages the
// system must clear first. The freed range itself is as inaccessible as before.
constexpr uint64_t kSpareMinBytes = 1ull << 20;
constexpr uint64_t kSpareBytes = 512ull << 20;
constexpr int kSpareSlots = 8;

// Freed ranges stay inaccessible until this much address space (not memory: their pages
// are given back at once) or this many ranges wait behind them, so a stale pointer faults
// instead of reading a newer allocation.
constexpr uint64_t kQuarantineBytes = 4ull << 30;
constexpr size_t kQuarantineRanges = 16384;

// Each live allocation, once opened, is a mapping of its own between inaccessible ones, so
// two of the process's memory maps; past vm.max_map_count an mprotect fails and nothing can
// be opened. Allocations beyond what the limit leaves (after this many maps for everything
// else: R, libraries, fiber stacks) are refused as out of memory, which the package meets by
// collecting garbage and trying again; a GPU has no such limit, but tens of thousands of
// live allocations are a leak in practice.
constexpr uint64_t kMapsForTheRest = 8192;

uint64_t most_live_allocations() {
  // A smaller figure for tests of what happens at the limit.
  if (const char* v = std::getenv("QSIM_MOST_LIVE_ALLOCATIONS"); v && *v) {
    const unsigned long long n = std::strtoull(v, nullptr, 10);
    if (n > 0) return n;
  }
  uint64_t maps = 65530;  // Linux's default
  if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1 && v > 0) maps = v;
    std::fclose(f);
  }
  return maps > 2 * kMapsForTheRest ? (maps - kMapsForTheRest) / 2 : maps / 4;
}

// Written offsets of one allocation, [lo, hi) relative to its start, coalesced.
class ByteRanges {
 public:
  void add(uint64_t lo, uint64_t hi) {
    if (lo >= hi) return;
    auto it = ranges_.upper_bound(lo);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= lo) {
        lo = prev->first;
        hi = std::max(hi, prev->second);
        it = ranges_.erase(prev);
      }
    }
    while (it != ranges_.end() && it->first <= hi) {
      hi = std::max(hi, it->second);
      it = ranges_.erase(it);
    }
    ranges_[lo] = hi;
  }
  void remove(uint64_t lo, uint64_t hi) {
    if (lo >= hi) return;
    auto it = ranges_.upper_bound(lo);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first < hi) {
      const uint64_t a = it->first, b = it->second;
      if (b <= lo) {
        ++it;
        continue;
      }
      it = ranges_.erase(it);
      if (a < lo) ranges_[a] = lo;
      if (b > hi) ranges_[hi] = b;
    }
  }
  // The first offset in [lo, hi) that is not written, or hi.
  uint64_t first_gap(uint64_t lo, uint64_t hi) const {
    auto it = ranges_.upper_bound(lo);
    if (it == ranges_.begin()) return lo;
    --it;
    if (it->second <= lo) return lo;
    return std::min(it->second, hi);
  }
  bool covers(uint64_t lo, uint64_t hi) const { return lo >= hi || first_gap(lo, hi) == hi; }
  std::vector<std::pair<uint64_t, uint64_t>> gaps(uint64_t lo, uint64_t hi) const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    uint64_t at = lo;
    while (at < hi) {
      const uint64_t gap = first_gap(at, hi);
      if (gap >= hi) break;
      auto next = ranges_.upper_bound(gap);
      const uint64_t end = next == ranges_.end() ? hi : std::min(hi, next->first);
      out.emplace_back(gap, end);
      at = end;
    }
    return out;
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

struct Allocation {
  uint64_t block;       // offset of its first page
  uint64_t data_bytes;  // its pages before the guard page
  uint64_t start;       // offset of the first byte the caller sees
  uint64_t requested;
  std::unique_ptr<ByteRanges> written;  // strict initcheck only
  bool open = false;
  // Not yet poisoned: done the first time device work opens it, which saves opening and
  // closing the pages once more at allocation.
  bool fresh = true;
  uint64_t end() const { return start + requested; }
  uint64_t guard() const { return block + data_bytes; }
};

struct FreedRange {
  uint64_t block, span, start, requested;
};

// Device code stores through canaries or runs into guard pages; these are what the fault
// handler and the canary check record, turned into report lines by DeviceWork::finish.
struct TrappedAccess {
  uint64_t address;
  int write;  // 1 store, 0 load, -1 not known
  bool in_kernel;
  qm_host::Dim3 block, thread;
};

class Arena;
Arena& arena();

}  // namespace

struct DeviceWork::State {
  std::string what;
  std::vector<uint64_t> opened;  // allocation blocks, opened by touch()
  std::atomic<bool> faulted{false};
  bool finished = false;
  int status = 0;
  // Filled by the signal handler, so fixed-size and lock-free to append to.
  static constexpr int kMaxLent = 256;
  static constexpr int kMaxExtra = 256;
  static constexpr int kMaxTrapped = 8;
  std::atomic<int> lent_count{0};
  uint64_t lent[kMaxLent];        // pages opened for a faulting access, offsets
  std::atomic<int> extra_count{0};
  uint64_t extra[kMaxExtra];      // allocations opened because device code reached them
  std::atomic<int> trapped_count{0};
  TrappedAccess trapped[kMaxTrapped];
};

namespace {

class Arena {
 public:
  Arena() : page_(static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) {
    // Far more address space than any simulated board holds, so fragmentation and the
    // quarantine never decide an allocation; NORESERVE keeps it free until pages are touched.
    for (uint64_t want : {256ull << 30, 64ull << 30, 16ull << 30}) {
      void* p = mmap(nullptr, want, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED) {
        // Large allocations then fault in 2 MiB at a time: a fresh block of distances is
        // poisoned in a few hundred faults instead of tens of thousands.
        madvise(p, want, MADV_HUGEPAGE);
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
    setup_protection_key();
    // The global checks see every kernel access to this range (exact bounds, racecheck).
    track_device_range(reinterpret_cast<std::uintptr_t>(base_), reserved_,
                       [](uint64_t address) { return describe_device_address(address); });
  }

  // -1 when the device's memory is opened with mprotect.
  int key() const { return key_; }
  // Device work on the calling OS thread may (or may no longer) use live allocations.
  void grant(bool on) const {
    if (key_ >= 0) pkey_set(key_, on ? 0 : PKEY_DISABLE_ACCESS);
  }
  // Where the signal frame's XSAVE image keeps PKRU (0 when unknown).
  uint32_t pkru_frame_offset() const { return pkru_offset_; }

  uint64_t page() const { return page_; }
  char* at(uint64_t offset) const { return base_ + offset; }
  bool offset_of(uint64_t ptr, uint64_t* offset) const {
    const uint64_t b = reinterpret_cast<uint64_t>(base_);
    if (ptr < b || ptr >= b + reserved_) return false;
    *offset = ptr - b;
    return true;
  }
  uint64_t address(uint64_t offset) const { return reinterpret_cast<uint64_t>(base_) + offset; }

  int alloc(uint64_t bytes, CUdeviceptr* out) {
    if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes > capacity_ || in_use_ > capacity_ - bytes) return CUDA_ERROR_OUT_OF_MEMORY;
    if (live_.size() >= most_live_) {
      if (!told_most_live_) {
        std::fprintf(stderr,
                     "qsim: cuMemAlloc refused as out of memory: %zu allocations are live, the most this "
                     "process's memory maps allow (vm.max_map_count)\n",
                     live_.size());
        told_most_live_ = true;
      }
      return CUDA_ERROR_OUT_OF_MEMORY;
    }
    const uint64_t data = round_up(round_up(bytes, kAllocationAlignment), page_);
    uint64_t block;
    if (!take_free(data + page_, &block)) {
      while (!quarantine_.empty()) release_oldest();
      if (!take_free(data + page_, &block)) return CUDA_ERROR_OUT_OF_MEMORY;
    }
    Allocation a{block, data, block + data - round_up(bytes, kAllocationAlignment), bytes, nullptr};
    if (initcheck_strict()) a.written.reset(new ByteRanges());
    in_use_ += bytes;
    *out = address(a.start);
    note_allocation(*out, bytes);
    live_.emplace(block, std::move(a));
    return CUDA_SUCCESS;
  }

  int release(CUdeviceptr ptr) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t offset;
    Allocation* a = offset_of(ptr, &offset) ? containing(offset) : nullptr;
    if (!a || a->start != offset) return CUDA_ERROR_INVALID_VALUE;
    in_use_ -= a->requested;
    note_release(address(a->start), a->requested);
    // The pages stay inaccessible (a stale pointer faults, which is stronger than reading
    // poison) and go back to the system; a later allocation there is poisoned afresh.
    if (a->open || (key_ >= 0 && !a->fresh)) protect(a->block, a->data_bytes, PROT_NONE);
    if (!keep_spare(a->block, a->data_bytes) && a->data_bytes >= kGiveBackBytes)
      madvise(at(a->block), a->data_bytes, MADV_DONTNEED);
    quarantine_.push_back(FreedRange{a->block, a->data_bytes + page_, a->start, a->requested});
    quarantine_bytes_ += a->data_bytes + page_;
    live_.erase(a->block);
    while (quarantine_bytes_ > kQuarantineBytes || quarantine_.size() > kQuarantineRanges)
      release_oldest();
    return CUDA_SUCCESS;
  }

  bool range_live(CUdeviceptr ptr, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t offset;
    if (bytes == 0 || !offset_of(ptr, &offset)) return false;
    const Allocation* a = containing(offset);
    return a && offset >= a->start && offset < a->end() && bytes <= a->end() - offset;
  }

  LiveTotals totals() {
    std::lock_guard<std::mutex> lock(mu_);
    return LiveTotals{in_use_, static_cast<int>(live_.size())};
  }
  std::vector<CUdeviceptr> live_addresses() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<CUdeviceptr> out;
    for (const auto& entry : live_) out.push_back(address(entry.second.start));
    return out;
  }
  uint64_t capacity() {
    std::lock_guard<std::mutex> lock(mu_);
    return capacity_;
  }
  void set_capacity(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    capacity_ = bytes;
  }

  std::mutex& mutex() { return mu_; }

  // The live allocation whose pages (guard included) hold `offset`; callers hold mutex().
  Allocation* containing(uint64_t offset) {
    auto it = live_.upper_bound(offset);
    if (it == live_.begin()) return nullptr;
    --it;
    return offset < it->second.guard() + page_ ? &it->second : nullptr;
  }
  Allocation* by_block(uint64_t block) {
    auto it = live_.find(block);
    return it == live_.end() ? nullptr : &it->second;
  }

  void open(Allocation& a) {
    if (a.open) return;
    if (a.fresh) take_spare(a.block, a.data_bytes);
    // Under a key, the pages stay open from their first use until the allocation is freed.
    if (key_ < 0 || a.fresh) protect_live(a.block, a.data_bytes);
    a.open = true;
    if (a.fresh) {
      fill_canary(a.block, a.start);
      std::memset(at(a.start), kPoisonByte, a.requested);
      fill_canary(a.end(), a.guard());
      a.fresh = false;
    }
  }
  void close(Allocation& a) {
    if (!a.open) return;
    if (key_ < 0) protect(a.block, a.data_bytes, PROT_NONE);
    a.open = false;
  }
  // What a lent page of a live allocation goes back to.
  void restore_page(const Allocation& owner, uint64_t page) {
    if (key_ >= 0 ? !owner.fresh : owner.open) {
      protect_live(page, page_);
    } else {
      protect(page, page_, PROT_NONE);
    }
  }

  // The first slack byte of an open allocation that lost its canary, or 0.
  uint64_t damaged_canary(const Allocation& a) const {
    if (uint64_t bad = damaged_canary(a.block, a.start)) return bad;
    return damaged_canary(a.end(), a.guard());
  }
  // Slack ranges are shorter than a page: the front one ends at a 256-byte boundary.
  uint64_t damaged_canary(uint64_t from, uint64_t to) const {
    if (from >= to || std::memcmp(at(from), canary_run(from), to - from) == 0) return 0;
    for (uint64_t o = from; o < to; ++o)
      if (static_cast<unsigned char>(*at(o)) != canary_for(o)) return address(o);
    return 0;
  }
  void fill_canary(uint64_t from, uint64_t to) {
    if (from < to) std::memcpy(at(from), canary_run(from), to - from);
  }

  void protect(uint64_t from, uint64_t bytes, int prot) {
    if (bytes == 0) return;
    if (mprotect(base_ + from, bytes, prot) != 0) {
      std::perror("qsim: mprotect of device memory");
      std::abort();
    }
  }
  void discard(uint64_t from, uint64_t bytes) { madvise(base_ + from, bytes, MADV_DONTNEED); }

  // Readable and writable pages of a live allocation (under the key, where there is one).
  void protect_live(uint64_t from, uint64_t bytes) {
    if (bytes == 0) return;
    const int rc = key_ >= 0 ? pkey_mprotect(base_ + from, bytes, PROT_READ | PROT_WRITE, key_)
                             : mprotect(base_ + from, bytes, PROT_READ | PROT_WRITE);
    if (rc != 0) {
      std::perror("qsim: mprotect of device memory");
      std::abort();
    }
  }

  std::string describe(uint64_t ptr) {
    std::lock_guard<std::mutex> lock(mu_);
    char line[256];
    uint64_t offset;
    if (!offset_of(ptr, &offset)) {
      std::snprintf(line, sizeof line, "0x%" PRIx64 " (not device memory)", ptr);
      return line;
    }
    auto of_size = [&](uint64_t start, uint64_t requested) {
      char s[96];
      std::snprintf(s, sizeof s, "allocation 0x%" PRIx64 " of %" PRIu64 " bytes", address(start), requested);
      return std::string(s);
    };
    const Allocation* hit = containing(offset);
    if (hit && offset >= hit->start && offset < hit->end()) {
      std::snprintf(line, sizeof line, "0x%" PRIx64 " (inside %s)", ptr, of_size(hit->start, hit->requested).c_str());
      return line;
    }
    // The nearest live allocation on either side (a guard page lies between an allocation's
    // end and the next one's start, so either may be the one meant).
    auto next = live_.upper_bound(offset);
    const Allocation* before = next == live_.begin() ? nullptr : &std::prev(next)->second;
    const Allocation* after = next == live_.end() ? nullptr : &next->second;
    if (before && offset < before->start) {
      // In the front slack of `before`, its block starts at or below the offset.
      after = before;
      before = after == &live_.begin()->second ? nullptr : &std::prev(live_.find(after->block))->second;
    }
    const uint64_t gap_before = before ? offset - before->end() : UINT64_MAX;
    const uint64_t gap_after = after ? after->start - offset : UINT64_MAX;
    // Every byte a freed allocation handed out lies more than a page from live memory, so
    // anything nearer is an overrun of the live neighbour.
    if (!hit && std::min(gap_before, gap_after) > page_) {
      for (const FreedRange& f : quarantine_) {
        if (offset >= f.block && offset < f.block + f.span) {
          std::snprintf(line, sizeof line, "0x%" PRIx64 " (in freed %s)", ptr, of_size(f.start, f.requested).c_str());
          return line;
        }
      }
    }
    if (!before && !after) {
      std::snprintf(line, sizeof line, "0x%" PRIx64 " (no allocation is live)", ptr);
    } else if (gap_before < gap_after) {
      std::snprintf(line, sizeof line, "0x%" PRIx64 " (%" PRIu64 " bytes past the end of %s)", ptr, gap_before,
                    of_size(before->start, before->requested).c_str());
    } else {
      std::snprintf(line, sizeof line, "0x%" PRIx64 " (%" PRIu64 " bytes before the start of %s)", ptr, gap_after,
                    of_size(after->start, after->requested).c_str());
    }
    return line;
  }

 private:
  struct Spare {
    char* pages = nullptr;
    uint64_t bytes = 0;
  };

  // Moves the pages of a freed range to the spares and puts an empty inaccessible mapping
  // in its place; false when it keeps them where they are.
  bool keep_spare(uint64_t block, uint64_t bytes) {
    if (bytes < kSpareMinBytes || bytes > kSpareBytes) return false;
    int slot = -1;
    uint64_t held = 0;
    for (int i = 0; i < kSpareSlots; ++i) {
      held += spares_[i].bytes;
      if (spares_[i].pages == nullptr && slot < 0) slot = i;
    }
    // Full: spares in slot order make room.
    for (int i = 0; i < kSpareSlots && (slot < 0 || held + bytes > kSpareBytes); ++i) {
      if (spares_[i].pages == nullptr) continue;
      munmap(spares_[i].pages, spares_[i].bytes);
      held -= spares_[i].bytes;
      spares_[i] = Spare{};
      if (slot < 0) slot = i;
    }
    // mremap only moves a mapping of unchanged size to a place it is given.
    void* place = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (place == MAP_FAILED) return false;
    void* moved = mremap(at(block), bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, place);
    if (moved == MAP_FAILED) {
      munmap(place, bytes);
      return false;
    }
    void* refill = mmap(at(block), bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (refill == MAP_FAILED) {
      std::perror("qsim: remapping freed device memory");
      std::abort();
    }
    madvise(refill, bytes, MADV_HUGEPAGE);
    spares_[slot] = Spare{static_cast<char*>(moved), bytes};
    return true;
  }

  // Moves spare pages (the smallest spare that is large enough; the rest of it stays
  // spare) over a fresh allocation's pages, before they are first opened.
  void take_spare(uint64_t block, uint64_t bytes) {
    if (bytes < kSpareMinBytes) return;
    int best = -1;
    for (int i = 0; i < kSpareSlots; ++i) {
      if (spares_[i].pages == nullptr || spares_[i].bytes < bytes) continue;
      if (best < 0 || spares_[i].bytes < spares_[best].bytes) best = i;
    }
    if (best < 0) return;
    Spare& spare = spares_[best];
    if (mremap(spare.pages, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, at(block)) == MAP_FAILED) return;
    if (spare.bytes == bytes) {
      spare = Spare{};
    } else {
      spare.pages += bytes;
      spare.bytes -= bytes;
    }
  }

  bool take_free(uint64_t span, uint64_t* block) {
    for (auto it = free_blocks_.begin(); it != free_blocks_.end(); ++it) {
      if (it->second < span) continue;
      *block = it->first;
      const uint64_t left = it->second - span;
      free_blocks_.erase(it);
      if (left) free_blocks_[*block + span] = left;
      return true;
    }
    return false;
  }

  void release_oldest() {
    const FreedRange f = quarantine_.front();
    quarantine_.pop_front();
    quarantine_bytes_ -= f.span;
    uint64_t start = f.block, size = f.span;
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
  }

  void setup_protection_key() {
    const char* off = std::getenv("QSIM_PROTECTION_KEYS");
    if (off && std::strcmp(off, "0") == 0) return;
#if defined(__x86_64__)
    // The signal frame holds the XSAVE image in its standard form: PKRU (state component
    // 9) sits where CPUID leaf 0xD, sub-leaf 9, says.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(0xD, 9, &eax, &ebx, &ecx, &edx) || eax < 4) return;
    pkru_offset_ = ebx;
    key_ = pkey_alloc(0, PKEY_DISABLE_ACCESS);
#endif
  }

  const uint64_t page_;
  int key_ = -1;
  uint32_t pkru_offset_ = 0;
  char* base_ = nullptr;
  uint64_t reserved_ = 0;

  std::mutex mu_;
  std::map<uint64_t, uint64_t> free_blocks_;  // offset -> size, coalesced, page multiples
  std::map<uint64_t, Allocation> live_;       // block offset -> allocation
  uint64_t most_live_ = most_live_allocations();
  bool told_most_live_ = false;
  std::deque<FreedRange> quarantine_;
  uint64_t quarantine_bytes_ = 0;
  uint64_t in_use_ = 0;
  uint64_t capacity_ = kDefaultDeviceBytes;
  Spare spares_[kSpareSlots];
};

// Never destroyed: kernels or BLAS threads may still be finishing while the process exits.
Arena& arena() {
  static Arena* a = new Arena();
  return *a;
}

// ---- the fault handler -------------------------------------------------------------------

// Device work runs one piece at a time; the handler reads which one from here.
std::recursive_mutex g_work_mutex;
std::atomic<DeviceWork::State*> g_active{nullptr};
std::atomic_flag g_handler_busy = ATOMIC_FLAG_INIT;
struct sigaction g_previous;
struct sigaction g_previous_bus;
std::atomic<bool> g_have_previous{false};

void pass_on(int sig, siginfo_t* info, void* context) {
  if (sig == SIGBUS) {
    if ((g_previous_bus.sa_flags & SA_SIGINFO) && g_previous_bus.sa_sigaction) {
      g_previous_bus.sa_sigaction(sig, info, context);
    } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
      g_previous_bus.sa_handler(sig);
    } else {
      signal(sig, SIG_DFL);
    }
    return;
  }
  if (g_have_previous.load() && (g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_have_previous.load() && g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // Default action: the faulting access runs again and kills the process, as a host
  // dereference of device memory must.
  signal(sig, SIG_DFL);
}

int access_kind(void* context) {
#if defined(__x86_64__) && defined(REG_ERR)
  // Bit 1 of the page-fault error code: the access was a store.
  return (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#else
  (void)context;
  return -1;
#endif
}

// True when the fault was the simulated device's and the access can run again.
bool take_device_fault(DeviceWork::State& s, uint64_t address, void* context) {
  Arena& a = arena();
  uint64_t offset;
  if (!a.offset_of(address, &offset)) return false;
  const uint64_t page = offset / a.page() * a.page();
  std::lock_guard<std::mutex> lock(a.mutex());
  Allocation* hit = a.containing(offset);
  if (hit && offset >= hit->start && offset < hit->end()) {
    // Live memory that the argument scan did not see (a pointer read from device memory):
    // legal on a GPU, so the work opens it too.
    const int n = s.extra_count.load();
    if (n >= DeviceWork::State::kMaxExtra) return false;
    a.open(*hit);
    s.extra[n] = hit->block;
    s.extra_count.store(n + 1);
    return true;
  }
  const int lent = s.lent_count.load();
  if (lent >= DeviceWork::State::kMaxLent) return false;  // running wild: let it crash
  const int t = s.trapped_count.load();
  if (t < DeviceWork::State::kMaxTrapped) {
    TrappedAccess& r = s.trapped[t];
    r.address = address;
    r.write = access_kind(context);
    r.in_kernel = t_running_block != nullptr;
    if (r.in_kernel) {
      r.block = qm_host::t_thread_indices.block_idx;
      r.thread = qm_host::t_thread_indices.thread_idx;
    }
    s.trapped_count.store(t + 1);
  }
  // Lend the page so the faulting thread can finish its access; finish() takes it back.
  a.protect(page, a.page(), PROT_READ | PROT_WRITE);
  s.lent[lent] = page;
  s.lent_count.store(lent + 1);
  s.faulted.store(true);
  return true;
}

// A thread the simulator did not start (an OpenBLAS worker) touched device memory during
// device work without the key's grant: grants it in the saved register state, which the
// return from the handler loads, so the access runs again and succeeds.
bool grant_key_in_frame(siginfo_t* info, void* context) {
#if defined(__x86_64__) && defined(SEGV_PKUERR)
  Arena& a = arena();
  uint64_t offset;
  if (info->si_code != SEGV_PKUERR || a.key() < 0 || a.pkru_frame_offset() == 0 ||
      !a.offset_of(reinterpret_cast<uint64_t>(info->si_addr), &offset))
    return false;
  auto* fx = reinterpret_cast<unsigned char*>(static_cast<ucontext_t*>(context)->uc_mcontext.fpregs);
  if (!fx) return false;
  uint32_t magic;
  std::memcpy(&magic, fx + 464, sizeof magic);  // _fpx_sw_bytes.magic1: an XSAVE image follows
  if (magic != 0x46505853u) return false;
  uint64_t present;
  std::memcpy(&present, fx + 512, sizeof present);  // XSTATE_BV
  uint32_t pkru = 0;  // PKRU's initial state: every key allowed
  if (present & (1u << 9)) std::memcpy(&pkru, fx + a.pkru_frame_offset(), sizeof pkru);
  pkru &= ~(3u << (2 * a.key()));
  std::memcpy(fx + a.pkru_frame_offset(), &pkru, sizeof pkru);
  present |= 1u << 9;
  std::memcpy(fx + 512, &present, sizeof present);
  return true;
#else
  (void)info;
  (void)context;
  return false;
#endif
}

// A kernel thread's access that no page can be lent for (outside device memory, or an
// address that is not canonical: SIGBUS, or SIGSEGV without an address): recorded like any
// trapped access, and the thread ends by an exception thrown from here, through the kernel's
// frames (built with -fnon-call-exceptions) to the block runner, which ends threads that
// throw. The launch then fails with 700 and the context is broken, as on a GPU.
[[noreturn]] void end_wild_kernel_thread(DeviceWork::State& s, int sig, uint64_t address, void* context) {
  const int t = s.trapped_count.load();
  if (t < DeviceWork::State::kMaxTrapped) {
    TrappedAccess& r = s.trapped[t];
    r.address = address;
    r.write = sig == SIGSEGV && address != 0 ? access_kind(context) : -1;
    r.in_kernel = true;
    r.block = qm_host::t_thread_indices.block_idx;
    r.thread = qm_host::t_thread_indices.thread_idx;
    s.trapped_count.store(t + 1);
  }
  s.faulted.store(true);
  g_handler_busy.clear(std::memory_order_release);
  // The handler is left by the throw, not by sigreturn: the signal it blocked is unblocked
  // here, and the key's grant the kernel thread ran with is back (the handler runs without).
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, sig);
  pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
  arena().grant(true);
  throw WildAccessEnd{};
}

void on_segv(int sig, siginfo_t* info, void* context) {
  DeviceWork::State* s = g_active.load();
  // While the stream's work runs, the host thread that started it goes on: its own faults
  // stay the host's, and crash as a host dereference of device memory must.
  if (s && !is_host_thread_of_stream_work()) {
    if (sig == SIGSEGV && grant_key_in_frame(info, context)) return;
    while (g_handler_busy.test_and_set(std::memory_order_acquire)) {
    }
    const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
    const bool handled = sig == SIGSEGV && address != 0 && take_device_fault(*s, address, context);
    if (!handled && t_running_block != nullptr) end_wild_kernel_thread(*s, sig, sig == SIGSEGV ? address : 0, context);
    g_handler_busy.clear(std::memory_order_release);
    if (handled) return;
  }
  pass_on(sig, info, context);
}

// Installed at the first device work and again whenever someone (R installs its own)
// replaced it; every other SIGSEGV goes to whoever was there before.
void ensure_handler() {
  struct sigaction current;
  sigaction(SIGSEGV, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_segv) return;
  g_previous = current;
  g_have_previous = true;
  struct sigaction mine;
  std::memset(&mine, 0, sizeof mine);
  mine.sa_sigaction = on_segv;
  sigemptyset(&mine.sa_mask);
  mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &mine, nullptr);
  // A load from an address that is not canonical raises SIGBUS on some kernels: during a
  // kernel thread it is that thread's fault; otherwise it goes to whoever had it before.
  sigaction(SIGBUS, nullptr, &g_previous_bus);
  if (!((g_previous_bus.sa_flags & SA_SIGINFO) && g_previous_bus.sa_sigaction == on_segv)) {
    sigaction(SIGBUS, &mine, nullptr);
  }
}

std::string hex(uint64_t v) {
  char s[32];
  std::snprintf(s, sizeof s, "0x%" PRIx64, v);
  return s;
}

void break_context() { raise_sticky_error(CUDA_ERROR_ILLEGAL_ADDRESS); }

}  // namespace

// ---- DeviceWork --------------------------------------------------------------------------

namespace {
// Nested device work on one thread (the mutex is recursive) keeps the grant until the
// outermost piece finishes.
thread_local int t_work_depth = 0;
}  // namespace

DeviceWork::DeviceWork(std::string what) : state_(new State) {
  g_work_mutex.lock();
  state_->what = std::move(what);
  ensure_handler();
  if (t_work_depth++ == 0) arena().grant(true);
  g_active.store(state_.get());
}

DeviceWork::~DeviceWork() {
  finish();
  if (--t_work_depth == 0) arena().grant(false);
  g_work_mutex.unlock();
}

const std::atomic<bool>& DeviceWork::faulted() const { return state_->faulted; }

bool DeviceWork::touch(CUdeviceptr ptr) {
  Arena& a = arena();
  uint64_t offset;
  if (state_->finished || !a.offset_of(ptr, &offset)) return false;
  std::lock_guard<std::mutex> lock(a.mutex());
  Allocation* hit = a.containing(offset);
  if (!hit || offset < hit->start || offset > hit->end()) return false;
  if (!hit->open) {
    a.open(*hit);
    state_->opened.push_back(hit->block);
  }
  return true;
}

int DeviceWork::finish() {
  State& s = *state_;
  if (s.finished) return s.status;
  s.finished = true;
  g_active.store(nullptr);
  // Wait out a handler still running on another thread.
  while (g_handler_busy.test_and_set(std::memory_order_acquire)) {
  }
  g_handler_busy.clear(std::memory_order_release);

  Arena& a = arena();
  std::vector<TrappedAccess> trapped(s.trapped, s.trapped + s.trapped_count.load());
  std::vector<std::pair<uint64_t, uint64_t>> damaged;  // canary address, allocation start
  {
    std::lock_guard<std::mutex> lock(a.mutex());
    for (int i = 0; i < s.lent_count.load(); ++i) {
      const uint64_t page = s.lent[i];
      Allocation* owner = a.containing(page);
      if (owner && page < owner->guard()) {
        // A slack byte of an allocation the work did not open: put its canary back, or the
        // next work to open it would report this fault again.
        a.fill_canary(std::max(page, owner->block), std::min(page + a.page(), owner->start));
        a.fill_canary(std::max(page, owner->end()), std::min(page + a.page(), owner->guard()));
        a.restore_page(*owner, page);
      } else {
        // A lent guard or freed page drops whatever the faulting code stored there.
        a.protect(page, a.page(), PROT_NONE);
        a.discard(page, a.page());
      }
    }
    std::vector<uint64_t> all = s.opened;
    all.insert(all.end(), s.extra, s.extra + s.extra_count.load());
    for (uint64_t block : all) {
      Allocation* alloc = a.by_block(block);
      if (!alloc || !alloc->open) continue;
      if (const uint64_t bad = a.damaged_canary(*alloc)) {
        damaged.emplace_back(bad, a.address(alloc->start));
        // Repaired, so one stray store is reported once.
        a.fill_canary(alloc->block, alloc->start);
        a.fill_canary(alloc->end(), alloc->guard());
      }
      a.close(*alloc);
    }
  }
  if (trapped.empty() && damaged.empty()) return s.status;

  for (const TrappedAccess& t : trapped) {
    std::string where;
    if (t.in_kernel) {
      char buf[96];
      std::snprintf(buf, sizeof buf, ", block (%u,%u,%u), thread (%u,%u,%u)", t.block.x, t.block.y,
                    t.block.z, t.thread.x, t.thread.y, t.thread.z);
      where = buf;
    }
    const char* kind = t.write == 1 ? "write" : (t.write == 0 ? "read" : "access");
    // Address 0: the processor gave none, for an address that is not canonical.
    const std::string at = t.address != 0 ? describe_device_address(t.address) : "an address that is not canonical";
    std::fprintf(stderr, "qsim: memcheck: %s%s: illegal %s at %s: CUDA_ERROR_ILLEGAL_ADDRESS\n",
                 s.what.c_str(), where.c_str(), kind, at.c_str());
  }
  for (const auto& d : damaged) {
    std::fprintf(stderr,
                 "qsim: memcheck: %s (block and thread unknown: found in the alignment slack "
                 "afterwards): illegal write at %s: CUDA_ERROR_ILLEGAL_ADDRESS\n",
                 s.what.c_str(), describe_device_address(d.first).c_str());
  }
  break_context();
  s.status = CUDA_ERROR_ILLEGAL_ADDRESS;
  return s.status;
}

// ---- initcheck ---------------------------------------------------------------------------

namespace {

bool strict_from_environment() {
  const char* v = std::getenv("QSIM_INITCHECK");
  return v && std::strcmp(v, "strict") == 0;
}
std::atomic<bool> g_strict{strict_from_environment()};

}  // namespace

bool initcheck_strict() { return g_strict.load(); }
void set_initcheck_strict(bool on) { g_strict.store(on); }

void mark_device_written(CUdeviceptr ptr, uint64_t bytes) {
  Arena& a = arena();
  uint64_t offset;
  if (!bytes || !a.offset_of(ptr, &offset)) return;
  std::lock_guard<std::mutex> lock(a.mutex());
  Allocation* hit = a.containing(offset);
  if (!hit || !hit->written || offset < hit->start) return;
  const uint64_t lo = offset - hit->start;
  hit->written->add(lo, std::min(hit->requested, lo + bytes));
}

void copy_device_written(CUdeviceptr dst, CUdeviceptr src, uint64_t bytes) {
  Arena& a = arena();
  uint64_t d, s;
  if (!bytes || !a.offset_of(dst, &d) || !a.offset_of(src, &s)) return;
  std::lock_guard<std::mutex> lock(a.mutex());
  Allocation* to = a.containing(d);
  Allocation* from = a.containing(s);
  if (!to || !to->written || d < to->start) return;
  const uint64_t lo = d - to->start, hi = std::min(to->requested, lo + bytes);
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  if (from && from->written && s >= from->start) {
    const uint64_t src_lo = s - from->start;
    gaps = from->written->gaps(src_lo, std::min(from->requested, src_lo + bytes));
    for (auto& g : gaps) {
      g.first = g.first - src_lo + lo;
      g.second = g.second - src_lo + lo;
    }
  }
  to->written->add(lo, hi);
  for (const auto& g : gaps) to->written->remove(g.first, g.second);
}

CUdeviceptr first_unwritten(CUdeviceptr ptr, uint64_t bytes) {
  Arena& a = arena();
  uint64_t offset;
  if (!bytes || !initcheck_strict() || !a.offset_of(ptr, &offset)) return 0;
  std::lock_guard<std::mutex> lock(a.mutex());
  Allocation* hit = a.containing(offset);
  if (!hit || !hit->written || offset < hit->start) return 0;
  const uint64_t lo = offset - hit->start, hi = std::min(hit->requested, lo + bytes);
  const uint64_t gap = hit->written->first_gap(lo, hi);
  return gap < hi ? a.address(hit->start + gap) : 0;
}

void report_unwritten_read(const char* work, const char* operand, CUdeviceptr at) {
  std::fprintf(stderr,
               "qsim: initcheck: %s: %s reads %s, which nothing wrote since it was allocated: "
               "CUDA_ERROR_ILLEGAL_ADDRESS\n",
               work, operand, describe_device_address(at).c_str());
  break_context();
}

int DeviceWork::run(const std::function<int(bool serial)>& code) {
  State& s = *state_;
  if (!initcheck_strict()) return code(false);
  Arena& a = arena();

  // The opened allocations, with what each held before and which of its bytes nothing wrote.
  struct Watched {
    uint64_t block, start, size;
    std::vector<unsigned char> before;
    std::vector<char> unwritten;  // per byte; empty when the record says all written
  };
  std::vector<Watched> watched;
  bool any_unwritten = false;
  {
    std::lock_guard<std::mutex> lock(a.mutex());
    for (uint64_t block : s.opened) {
      Allocation* alloc = a.by_block(block);
      if (!alloc) continue;
      Watched w{block, alloc->start, alloc->requested, {}, {}};
      if (alloc->written) {
        for (const auto& g : alloc->written->gaps(0, alloc->requested)) {
          if (w.unwritten.empty()) w.unwritten.assign(alloc->requested, 0);
          std::fill(w.unwritten.begin() + g.first, w.unwritten.begin() + g.second, 1);
          any_unwritten = true;
        }
      }
      watched.push_back(std::move(w));
    }
  }
  if (!any_unwritten) return code(false);

  for (Watched& w : watched) {
    const unsigned char* p = reinterpret_cast<unsigned char*>(a.at(w.start));
    w.before.assign(p, p + w.size);
  }
  // Two runs with the unwritten bytes set to other patterns, then the run that is kept,
  // with them as allocated (all ones). A byte that ends as its run's pattern in all three
  // was not stored to (or got a copy of unwritten bytes); one that ends equal in all three
  // was written; anything else was computed from unwritten bytes.
  constexpr unsigned char kTrial[2] = {0x00, 0x41};
  std::vector<std::vector<unsigned char>> trial[2];
  for (int t = 0; t < 2; ++t) {
    for (Watched& w : watched)
      for (uint64_t i = 0; i < w.unwritten.size(); ++i)
        if (w.unwritten[i]) a.at(w.start)[i] = static_cast<char>(kTrial[t]);
    code(true);
    for (Watched& w : watched) {
      const unsigned char* p = reinterpret_cast<unsigned char*>(a.at(w.start));
      trial[t].emplace_back(p, p + w.size);
      std::memcpy(a.at(w.start), w.before.data(), w.size);
    }
  }
  const int status = code(true);

  uint64_t depends_at = 0;
  std::vector<std::pair<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>>> now_written;
  for (size_t k = 0; k < watched.size(); ++k) {
    const Watched& w = watched[k];
    const unsigned char* b = reinterpret_cast<unsigned char*>(a.at(w.start));
    const std::vector<unsigned char>& r0 = trial[0][k];
    const std::vector<unsigned char>& r1 = trial[1][k];
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (uint64_t i = 0; i < w.size; ++i) {
      const bool same = r0[i] == b[i] && r1[i] == b[i];
      const bool was_unwritten = !w.unwritten.empty() && w.unwritten[i];
      if (was_unwritten) {
        if (r0[i] == kTrial[0] && r1[i] == kTrial[1] && b[i] == kPoisonByte) continue;
        if (same) {
          if (!runs.empty() && runs.back().second == i)
            runs.back().second = i + 1;
          else
            runs.emplace_back(i, i + 1);
          continue;
        }
      } else if (same) {
        continue;
      }
      if (!depends_at) depends_at = a.address(w.start + i);
    }
    now_written.emplace_back(w.block, std::move(runs));
  }
  {
    std::lock_guard<std::mutex> lock(a.mutex());
    for (const auto& nw : now_written) {
      Allocation* alloc = a.by_block(nw.first);
      if (!alloc || !alloc->written) continue;
      for (const auto& r : nw.second) alloc->written->add(r.first, r.second);
    }
  }
  if (depends_at) {
    std::string unwritten_in;
    for (const Watched& w : watched) {
      if (w.unwritten.empty()) continue;
      const uint64_t first = std::find(w.unwritten.begin(), w.unwritten.end(), 1) - w.unwritten.begin();
      if (!unwritten_in.empty()) unwritten_in += ", ";
      unwritten_in += describe_device_address(a.address(w.start + first));
    }
    std::fprintf(stderr,
                 "qsim: initcheck: %s read device memory that nothing wrote since it was allocated "
                 "(first unwritten byte: %s); the value stored at %s depends on it: "
                 "CUDA_ERROR_ILLEGAL_ADDRESS\n",
                 s.what.c_str(), unwritten_in.c_str(), describe_device_address(depends_at).c_str());
    break_context();
    s.status = CUDA_ERROR_ILLEGAL_ADDRESS;
    return s.status;
  }
  return status;
}

// ---- the rest of the interface -----------------------------------------------------------

int device_alloc(uint64_t bytes, CUdeviceptr* out) { return arena().alloc(bytes, out); }
int device_free(CUdeviceptr ptr) { return arena().release(ptr); }
bool device_range_live(CUdeviceptr ptr, uint64_t bytes) { return arena().range_live(ptr, bytes); }
LiveTotals device_live() { return arena().totals(); }
void device_free_all() {
  for (CUdeviceptr ptr : arena().live_addresses()) device_free(ptr);
}
uint64_t device_capacity() { return arena().capacity(); }
void set_device_capacity(uint64_t bytes) { arena().set_capacity(bytes); }

std::string describe_device_address(CUdeviceptr ptr) { return arena().describe(ptr); }

std::string describe_device_range(CUdeviceptr ptr, uint64_t bytes) {
  Arena& a = arena();
  uint64_t offset, first_bad = ptr;
  if (a.offset_of(ptr, &offset)) {
    std::lock_guard<std::mutex> lock(a.mutex());
    const Allocation* hit = a.containing(offset);
    if (hit && offset >= hit->start && offset < hit->end()) first_bad = a.address(hit->end());
  }
  return hex(ptr) + " + " + std::to_string(bytes) + " bytes: first byte outside is " +
         describe_device_address(first_bad);
}

void report_device_fault(const char* work, const char* operand, CUdeviceptr ptr, uint64_t bytes) {
  std::fprintf(stderr, "qsim: memcheck: %s: %s at %s: CUDA_ERROR_ILLEGAL_ADDRESS\n", work, operand,
               describe_device_range(ptr, bytes).c_str());
  break_context();
}

}  // namespace qsim
