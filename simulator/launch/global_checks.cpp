#include "global_checks.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "qsim/cuda_abi.h"

namespace qsim {
namespace {

// Exact bounds: one record per 4 KiB granule of the device range. 0 means every byte of the
// granule may be used (the inside of an allocation, or a guard or free page, where the
// page protection catches an access); otherwise the granule holds an allocation's first or
// last byte and the record says which bytes belong to it: [lo, hi) = [rec & 0xFFFF, rec >> 16).
constexpr unsigned kGranuleShift = 12;
constexpr uint32_t kGranule = 1u << kGranuleShift;

// racecheck's record of one access: the launch (epoch) that made it, the block and thread,
// the block's clock then, and a flag (the access was an atomic, for stores).
constexpr unsigned kEpochBits = 12, kFlagShift = 12, kThreadShift = 13, kThreadBits = 10;
constexpr unsigned kClockShift = 23, kClockBits = 19, kBlockShift = 42, kBlockBits = 22;
constexpr uint64_t kEpochMask = (1ull << kEpochBits) - 1;
constexpr uint64_t kActorMask = ~((1ull << kThreadShift) - 1) & ~(((1ull << kClockBits) - 1) << kClockShift);
constexpr uint32_t kClockLimit = (1u << kClockBits) - 1;
constexpr uint32_t kBlockMask = (1u << kBlockBits) - 1;

uint64_t epoch_of(uint64_t r) { return r & kEpochMask; }
bool atomic_flag(uint64_t r) { return (r >> kFlagShift) & 1; }
unsigned thread_of(uint64_t r) { return static_cast<unsigned>((r >> kThreadShift) & ((1u << kThreadBits) - 1)); }
uint32_t clock_of(uint64_t r) { return static_cast<uint32_t>((r >> kClockShift) & kClockLimit); }
uint32_t block_of(uint64_t r) { return static_cast<uint32_t>(r >> kBlockShift); }
bool same_actor(uint64_t a, uint64_t b) { return ((a ^ b) & kActorMask) == 0; }

struct DeviceRange {
  std::uintptr_t base = 0;
  std::uint64_t bytes = 0;
  uint32_t* bounds = nullptr;    // one per granule
  uint64_t* shadow = nullptr;    // two per 4-byte word (store, load), once reserved
  bool shadow_tried = false;
  std::string (*describe)(std::uint64_t) = nullptr;
};
DeviceRange g_range;

std::mutex g_setup_mutex;
uint32_t g_launches = 0;  // launches under the checks so far (under g_setup_mutex)

struct Release {
  uint32_t fence_clock;  // the block's clock at the fence before its atomic
  uint64_t seq;          // when, among the launch's releases
};


std::string hex(uint64_t v) {
  char s[32];
  std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

}  // namespace

// The worker thread's view of the block it runs.
struct GlobalLane {
  GlobalLaunch::State* launch = nullptr;
  uint64_t epoch = 0;
  bool races = false;  // racecheck on and the shadow there, and the block's clock not run out
  uint64_t block_linear = 0;
  uint32_t block_key = 0;
  uint32_t clock = 1;
  uint32_t last_barrier = 0;
  uint32_t last_fence = 0;
  uint32_t released_fence = 0;  // the fence its last release covered
  uint64_t pending_acquire = 0;  // seq seen by its last atomic
  uint64_t acquire_seq = 0;      // ... once a fence followed it
  // What other blocks' releases cover, as last looked up: (block, acquire_seq) -> clock.
  struct Covered {
    uint32_t block = ~0u;
    uint64_t acquire_seq = 0;
    uint32_t clock = 0;
  };
  Covered covered[16];
};
// The worker's lane lives in its GlobalLaunch::Worker; only a pointer is thread-local, as
// the simulator's thread-local storage must stay small enough for the system to place it
// statically (reached with one load, not a call) in a library opened with dlopen.
thread_local GlobalLane* t_lane = nullptr;


struct GlobalLaunch::State {
  std::string kernel;
  qm_host::Dim3 grid{}, block{};
  uint64_t epoch = 0;
  bool races = false;
  std::mutex mu;
  std::unordered_map<uint32_t, std::vector<Release>> releases;  // under mu
  std::atomic<uint64_t> seq{1};
  std::atomic<int> status{0};
  std::string fault;  // under mu

  qm_host::Dim3 block_index(uint64_t linear) const {
    const uint64_t plane = static_cast<uint64_t>(grid.x) * grid.y;
    return qm_host::Dim3{static_cast<unsigned>(linear % grid.x), static_cast<unsigned>(linear / grid.x % grid.y),
                         static_cast<unsigned>(linear / plane)};
  }
  qm_host::Dim3 thread_index(unsigned linear) const {
    return qm_host::Dim3{linear % block.x, linear / block.x % block.y, linear / (block.x * block.y)};
  }
  std::string block_name(uint64_t linear) const {
    const qm_host::Dim3 b = block_index(linear);
    return "block (" + std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.z) + ")";
  }
  std::string thread_name(unsigned linear) const {
    const qm_host::Dim3 t = thread_index(linear);
    return "thread (" + std::to_string(t.x) + "," + std::to_string(t.y) + "," + std::to_string(t.z) + ")";
  }
  void report(int code, std::string line) {
    std::lock_guard<std::mutex> lock(mu);
    if (status.load() != 0) return;
    fault = std::move(line);
    status.store(code);
  }
};

// ---- set-up ------------------------------------------------------------------------------

void track_device_range(std::uintptr_t base, std::uint64_t bytes, std::string (*describe)(std::uint64_t)) {
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  const uint64_t granules = (bytes + kGranule - 1) >> kGranuleShift;
  void* bounds = mmap(nullptr, granules * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (bounds == MAP_FAILED) {
    std::fprintf(stderr, "qsim: cannot reserve the exact-bounds records; global checks are off\n");
    return;
  }
  if (g_range.bounds) munmap(g_range.bounds, ((g_range.bytes + kGranule - 1) >> kGranuleShift) * sizeof(uint32_t));
  if (g_range.shadow) munmap(g_range.shadow, g_range.bytes * 4);
  g_range = DeviceRange{};
  g_range.base = base;
  g_range.bytes = bytes;
  g_range.bounds = static_cast<uint32_t*>(bounds);
  g_range.describe = describe;
}

namespace {

void set_granule(uint64_t granule, uint32_t lo, uint32_t hi) {
  g_range.bounds[granule] = (lo == 0 && hi == kGranule) ? 0 : (lo | (hi << 16));
}

}  // namespace

void note_allocation(std::uintptr_t start, std::uint64_t requested) {
  const uint64_t off = start - g_range.base;
  if (!g_range.bounds || requested == 0 || off >= g_range.bytes) return;
  const uint64_t end = off + requested;
  const uint64_t first = off >> kGranuleShift, last = (end - 1) >> kGranuleShift;
  const uint32_t lo = static_cast<uint32_t>(off & (kGranule - 1));
  const uint32_t hi = static_cast<uint32_t>(((end - 1) & (kGranule - 1)) + 1);
  if (first == last) {
    set_granule(first, lo, hi);
  } else {
    set_granule(first, lo, kGranule);
    set_granule(last, 0, hi);
  }
}

void note_release(std::uintptr_t start, std::uint64_t requested) {
  const uint64_t off = start - g_range.base;
  if (!g_range.bounds || requested == 0 || off >= g_range.bytes) return;
  g_range.bounds[off >> kGranuleShift] = 0;
  g_range.bounds[(off + requested - 1) >> kGranuleShift] = 0;
  // The records of a large allocation go back to the system with it (four times its size
  // once a checked kernel touched it all); a small one's pages are kept for the next.
  if (g_range.shadow && requested >= (64u << 10)) {
    const uint64_t page = 4096;
    const uint64_t first = (off * 4 + page - 1) / page * page, last = (off + requested) * 4 / page * page;
    if (last > first) madvise(reinterpret_cast<char*>(g_range.shadow) + first, last - first, MADV_DONTNEED);
  }
}

// ---- one launch --------------------------------------------------------------------------

GlobalLaunch::GlobalLaunch(const std::string& kernel, qm_host::Dim3 grid, qm_host::Dim3 block)
    : state_(new State) {
  state_->kernel = kernel;
  state_->grid = grid;
  state_->block = block;
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  if (racecheck_enabled() && g_range.bounds && !g_range.shadow_tried) {
    g_range.shadow_tried = true;
    // Address space only: the system gives pages (zeroed) where kernels touch it.
    void* shadow = mmap(nullptr, g_range.bytes * 4, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (shadow == MAP_FAILED) {
      std::fprintf(stderr, "qsim: cannot reserve address space for global racecheck's records; it is off\n");
    } else {
      g_range.shadow = static_cast<uint64_t*>(shadow);
    }
  }
  // Records carry the launch in 12 bits; once the count comes round, every record goes.
  const uint32_t n = g_launches++ % static_cast<uint32_t>(kEpochMask);
  if (n == 0 && g_launches > 1 && g_range.shadow) madvise(g_range.shadow, g_range.bytes * 4, MADV_DONTNEED);
  state_->epoch = n + 1;
  state_->races = racecheck_enabled() && g_range.shadow != nullptr;
}

GlobalLaunch::~GlobalLaunch() { delete state_; }

int GlobalLaunch::status() const { return state_->status.load(); }

std::string GlobalLaunch::fault() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->fault;
}

GlobalLaunch::Worker::Worker(GlobalLaunch* launch) {
  if (!launch || !g_range.bounds) return;
  lane_ = new GlobalLane();
  lane_->launch = launch->state_;
  lane_->epoch = launch->state_->epoch;
  t_lane = lane_;
}

GlobalLaunch::Worker::~Worker() {
  if (t_lane == lane_) t_lane = nullptr;
  delete lane_;
}

void global_block_start(std::uint64_t block_linear) {
  if (!t_lane) return;
  GlobalLane& l = *t_lane;
  GlobalLaunch::State* launch = l.launch;
  const uint64_t epoch = l.epoch;
  l = GlobalLane{};
  l.launch = launch;
  l.epoch = epoch;
  l.races = launch->races;
  l.block_linear = block_linear;
  l.block_key = static_cast<uint32_t>(block_linear & kBlockMask);
}

void global_barrier() {
  if (!t_lane) return;
  GlobalLane& l = *t_lane;
  if (++l.clock >= kClockLimit) l.races = false;  // its records could no longer be told apart
  l.last_barrier = l.clock;
}

void global_fence() {
  if (!t_lane) return;
  GlobalLane& l = *t_lane;
  if (++l.clock >= kClockLimit) l.races = false;
  l.last_fence = l.clock;
  if (l.pending_acquire > l.acquire_seq) l.acquire_seq = l.pending_acquire;
}

namespace {

unsigned current_thread(const GlobalLaunch::State& launch) {
  const qm_host::ThreadIndices& t = qm_host::t_thread_indices;
  return t.thread_idx.x + launch.block.x * (t.thread_idx.y + launch.block.y * t.thread_idx.z);
}

// The clock up to which block `b`'s accesses are released to the running block: those of
// its releases that came before the running block's last acquire.
uint32_t covered_clock(GlobalLane& l, uint32_t b) {
  GlobalLane::Covered& slot = l.covered[b & 15];
  if (slot.block == b && slot.acquire_seq == l.acquire_seq) return slot.clock;
  uint32_t clock = 0;
  {
    std::lock_guard<std::mutex> lock(l.launch->mu);
    auto it = l.launch->releases.find(b);
    if (it != l.launch->releases.end()) {
      for (const Release& r : it->second) {
        if (r.seq <= l.acquire_seq) clock = std::max(clock, r.fence_clock);
      }
    }
  }
  slot = GlobalLane::Covered{b, l.acquire_seq, clock};
  return clock;
}

// Whether the recorded access `r` (of another thread) is ordered before the running one.
bool ordered_before(GlobalLane& l, uint64_t r) {
  if (epoch_of(r) != l.epoch) return true;  // another launch's, or none
  const uint32_t b = block_of(r);
  if (b == l.block_key) return clock_of(r) < l.last_barrier;
  return clock_of(r) < covered_clock(l, b);
}

[[gnu::cold, gnu::noinline]] void report_hazard(GlobalLane& l, const char* hazard, const char* access, uint64_t other,
                                                const char* other_access, uint64_t address, unsigned me) {
  GlobalLaunch::State& launch = *l.launch;
  if (launch.status.load() != 0) return;
  const uint32_t other_block = block_of(other);
  // Block numbers are kept modulo 2^22; the record's block is the nearest such below this one.
  const uint64_t other_linear =
      other_block == l.block_key ? l.block_linear
                                 : (l.block_linear & ~static_cast<uint64_t>(kBlockMask)) | other_block;
  std::ostringstream line;
  line << "racecheck: " << hazard << " hazard on global memory in " << launch.block_name(l.block_linear) << ": "
       << launch.thread_name(me) << " " << access << " "
       << (g_range.describe ? g_range.describe(address) : hex(address)) << ", which "
       << launch.thread_name(thread_of(other)) << " of "
       << (other_block == l.block_key ? std::string("this block") : launch.block_name(other_linear)) << " "
       << other_access
       << (other_block == l.block_key
               ? " with no __syncthreads() between"
               : " with nothing ordering the two (a __threadfence() and then an atomic in the writer's block, an "
                 "atomic and then a __threadfence() in the reader's)");
  launch.report(CUDA_ERROR_LAUNCH_FAILED, line.str());
}

void track_word(GlobalLane& l, uint64_t word, uint64_t me, unsigned thread, GlobalAccess kind, uint64_t address) {
  uint64_t* entry = g_range.shadow + 2 * word;
  const uint64_t stored = __atomic_load_n(entry, __ATOMIC_RELAXED);
  const uint64_t loaded = __atomic_load_n(entry + 1, __ATOMIC_RELAXED);
  const bool store_unordered = epoch_of(stored) == l.epoch && !same_actor(stored, me) && !ordered_before(l, stored);
  switch (kind) {
    case GlobalAccess::read: {
      if (store_unordered) {
        report_hazard(l, "read-after-write", "reads", stored, atomic_flag(stored) ? "updated atomically" : "wrote",
                      address, thread);
      }
      // Keep the load of another thread that nothing orders before this one: a later store
      // by either must be checked against the other.
      if (loaded != me && (epoch_of(loaded) != l.epoch || same_actor(loaded, me) || ordered_before(l, loaded)))
        __atomic_store_n(entry + 1, me, __ATOMIC_RELAXED);
      return;
    }
    case GlobalAccess::write: {
      if (store_unordered) {
        report_hazard(l, "write-after-write", "writes", stored, atomic_flag(stored) ? "updated atomically" : "wrote",
                      address, thread);
      } else if (epoch_of(loaded) == l.epoch && !same_actor(loaded, me) && !ordered_before(l, loaded)) {
        report_hazard(l, "write-after-read", "writes", loaded, "read", address, thread);
      }
      if (stored != me) __atomic_store_n(entry, me, __ATOMIC_RELAXED);
      return;
    }
    case GlobalAccess::atomic: {
      // Atomics are ordered among themselves, not with plain loads and stores.
      if (store_unordered && !atomic_flag(stored)) {
        report_hazard(l, "write-after-write", "atomically updates", stored, "wrote", address, thread);
      } else if (epoch_of(loaded) == l.epoch && !same_actor(loaded, me) && !ordered_before(l, loaded)) {
        report_hazard(l, "write-after-read", "atomically updates", loaded, "read", address, thread);
      }
      const uint64_t mine = me | (1ull << kFlagShift);
      if (stored != mine) __atomic_store_n(entry, mine, __ATOMIC_RELAXED);
      return;
    }
  }
}

[[gnu::cold, gnu::noinline]] void report_bounds(GlobalLane& l, uint64_t address, GlobalAccess kind) {
  GlobalLaunch::State& launch = *l.launch;
  if (launch.status.load() != 0) return;
  std::ostringstream line;
  line << "memcheck: kernel '" << launch.kernel << "', " << launch.block_name(l.block_linear) << ", "
       << launch.thread_name(current_thread(launch)) << ": illegal "
       << (kind == GlobalAccess::read ? "read" : "write") << " at "
       << (g_range.describe ? g_range.describe(address) : hex(address))
       << " (in the allocation's alignment slack): CUDA_ERROR_ILLEGAL_ADDRESS";
  launch.report(CUDA_ERROR_ILLEGAL_ADDRESS, line.str());
}

// A release: an atomic after a fence that no earlier release of the block covered.
void note_atomic(GlobalLane& l) {
  GlobalLaunch::State& launch = *l.launch;
  if (l.last_fence > l.released_fence) {
    std::lock_guard<std::mutex> lock(launch.mu);
    launch.releases[l.block_key].push_back(Release{l.last_fence, launch.seq.fetch_add(1) + 1});
    l.released_fence = l.last_fence;
  }
  l.pending_acquire = launch.seq.load(std::memory_order_relaxed);
}

}  // namespace

// Everything an instrumented access of device memory goes through; `off` is inside the
// device range and the calling thread runs a launch under the checks.
[[gnu::noinline]] void check_device_access(std::uint64_t off, std::size_t bytes, GlobalAccess kind) {
  GlobalLane& l = *t_lane;
  // An access (a struct copied whole) may run over into the next granule.
  for (uint64_t o = off, left = bytes; left > 0;) {
    const uint32_t at = static_cast<uint32_t>(o & (kGranule - 1));
    const uint64_t here = std::min<uint64_t>(left, kGranule - at);
    if (const uint32_t rec = g_range.bounds[o >> kGranuleShift]) {
      if (at < (rec & 0xFFFF) || at + here > (rec >> 16)) {
        report_bounds(l, g_range.base + (at < (rec & 0xFFFF) ? o : o + ((rec >> 16) - at)), kind);
        return;
      }
    }
    o += here;
    left -= here;
  }
  if (kind == GlobalAccess::atomic) note_atomic(l);
  if (!l.races) return;
  const unsigned thread = current_thread(*l.launch);
  const uint64_t me = l.epoch | (static_cast<uint64_t>(thread) << kThreadShift) |
                      (static_cast<uint64_t>(l.clock) << kClockShift) |
                      (static_cast<uint64_t>(l.block_key) << kBlockShift);
  const uint64_t first = off >> 2, last = (off + bytes - 1) >> 2;
  for (uint64_t w = first; w <= last; ++w) track_word(l, w, me, thread, kind, g_range.base + (w << 2));
}

// The one test every instrumented access makes first, kept small enough to inline into the
// hooks: most accesses a kernel makes that are not to device memory (its stack, shared
// memory) end here.
[[gnu::always_inline]] inline void instrumented_access(const volatile void* address, std::size_t bytes,
                                                       GlobalAccess kind) {
  const std::uint64_t off = reinterpret_cast<std::uintptr_t>(address) - g_range.base;
  if (off >= g_range.bytes || !t_lane) return;
  check_device_access(off, bytes, kind);
}

void global_access(const void* address, std::size_t bytes, GlobalAccess kind) {
  instrumented_access(address, bytes, kind);
}

}  // namespace qsim

// ---- what the instrumentation calls --------------------------------------------------------
// The names and signatures are GCC's for -fsanitize=thread (see its sanitizer.def). The
// host twins built that way are linked into the simulator, which defines these instead of
// the sanitizer's runtime.

#define QSIM_HOOK extern "C" __attribute__((visibility("default")))

using qsim::GlobalAccess;
using qsim::instrumented_access;

QSIM_HOOK void __tsan_init() {}
QSIM_HOOK void __tsan_func_entry(void*) {}
QSIM_HOOK void __tsan_func_exit() {}
QSIM_HOOK void __tsan_vptr_update(void**, void*) {}
QSIM_HOOK void __tsan_vptr_read(void**) {}

#define QSIM_ACCESS_HOOKS(n)                                                                          \
  QSIM_HOOK void __tsan_read##n(void* p) { instrumented_access(p, n, GlobalAccess::read); }            \
  QSIM_HOOK void __tsan_write##n(void* p) { instrumented_access(p, n, GlobalAccess::write); }          \
  QSIM_HOOK void __tsan_volatile_read##n(void* p) { instrumented_access(p, n, GlobalAccess::read); }   \
  QSIM_HOOK void __tsan_volatile_write##n(void* p) { instrumented_access(p, n, GlobalAccess::write); } \
  QSIM_HOOK void __tsan_unaligned_read##n(void* p) { instrumented_access(p, n, GlobalAccess::read); }  \
  QSIM_HOOK void __tsan_unaligned_write##n(void* p) { instrumented_access(p, n, GlobalAccess::write); }
QSIM_ACCESS_HOOKS(1)
QSIM_ACCESS_HOOKS(2)
QSIM_ACCESS_HOOKS(4)
QSIM_ACCESS_HOOKS(8)
QSIM_ACCESS_HOOKS(16)
#undef QSIM_ACCESS_HOOKS

QSIM_HOOK void __tsan_read_range(void* p, unsigned long n) {
  if (n) instrumented_access(p, n, GlobalAccess::read);
}
QSIM_HOOK void __tsan_write_range(void* p, unsigned long n) {
  if (n) instrumented_access(p, n, GlobalAccess::write);
}

// Atomics: the operation itself (sequentially consistent: stronger than any the code asked
// for, which the checks do not mind), reported as an atomic access.
#define QSIM_ATOMIC_HOOKS(bits, type)                                                                     \
  QSIM_HOOK type __tsan_atomic##bits##_load(const volatile type* a, int) {                                \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    return __atomic_load_n(a, __ATOMIC_SEQ_CST);                                                          \
  }                                                                                                       \
  QSIM_HOOK void __tsan_atomic##bits##_store(volatile type* a, type v, int) {                             \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    __atomic_store_n(a, v, __ATOMIC_SEQ_CST);                                                             \
  }                                                                                                       \
  QSIM_HOOK type __tsan_atomic##bits##_exchange(volatile type* a, type v, int) {                          \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);                                                   \
  }                                                                                                       \
  QSIM_HOOK type __tsan_atomic##bits##_fetch_add(volatile type* a, type v, int) {                         \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);                                                    \
  }                                                                                                       \
  QSIM_HOOK type __tsan_atomic##bits##_fetch_sub(volatile type* a, type v, int) {                         \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST);                                                    \
  }                                                                                                       \
  QSIM_HOOK type __tsan_atomic##bits##_fetch_and(volatile type* a, type v, int) {                         \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST);                                                    \
  }                                                                                                       \
  QSIM_HOOK type __tsan_atomic##bits##_fetch_or(volatile type* a, type v, int) {                          \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST);                                                     \
  }                                                                                                       \
  QSIM_HOOK type __tsan_atomic##bits##_fetch_xor(volatile type* a, type v, int) {                         \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST);                                                    \
  }                                                                                                       \
  QSIM_HOOK type __tsan_atomic##bits##_fetch_nand(volatile type* a, type v, int) {                        \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST);                                                   \
  }                                                                                                       \
  QSIM_HOOK int __tsan_atomic##bits##_compare_exchange_strong(volatile type* a, type* c, type v, int, int) { \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);               \
  }                                                                                                       \
  QSIM_HOOK int __tsan_atomic##bits##_compare_exchange_weak(volatile type* a, type* c, type v, int, int) { \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    return __atomic_compare_exchange_n(a, c, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                \
  }                                                                                                       \
  QSIM_HOOK type __tsan_atomic##bits##_compare_exchange_val(volatile type* a, type c, type v, int, int) { \
    instrumented_access(a, sizeof(type), GlobalAccess::atomic);                                           \
    __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                     \
    return c;                                                                                             \
  }
QSIM_ATOMIC_HOOKS(8, char)
QSIM_ATOMIC_HOOKS(16, short)
QSIM_ATOMIC_HOOKS(32, int)
QSIM_ATOMIC_HOOKS(64, long)
#undef QSIM_ATOMIC_HOOKS

QSIM_HOOK void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
QSIM_HOOK void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
