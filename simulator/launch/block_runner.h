// Runs the blocks of one launch on one worker thread: a plain loop over the threads for
// kernels without barriers, cooperative fibers for kernels registered with them. Owns the
// worker's shared memory and fiber stacks, reused from block to block. While it exists it
// is the worker's running block: the host-execution hooks of kernels/host_execution.h
// (implemented in host_execution.cpp) act on it, and it keeps the worker's
// qm_host::t_thread_indices current for each kernel thread it runs.
//
// It also checks what a GPU leaves to chance or to undefined behaviour, and fails the
// launch on the first fault of a block:
//  - racecheck: two threads of a block touch one shared word between the same two barriers
//    and at least one of them stores to it (atomics among themselves excepted). On a GPU
//    the outcome depends on scheduling; here threads run one after another between
//    barriers, so the kernel would always get the same answer and its tests would pass.
//  - synccheck: threads of a block that have not exited wait at different __syncthreads()
//    at once.
//  - shared accesses outside the array they were made through (host_shared_memory.h
//    checks, report_out_of_bounds names the array).
//  - warp intrinsics whose lanes do not all meet (warp_exchange.h), and shuffles reading a
//    lane the mask leaves out.
//
// When asked to time threads (a profiled launch), it reads the cycle counter at the end of
// every stretch a kernel thread runs (the whole thread, or for fibers each run between
// barriers; one stretch's end is the next one's start). Those are wall times: a worker the OS deschedules in the middle of a thread
// would make that thread look long. So a stretch longer than kLongStretchNs is checked
// against the OS thread's CPU clock, and the time the worker did not run since the last
// reading is taken out of it. Time the OS charges to the worker (an interrupt, a page
// fault) stays in.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/context/fiber.hpp>

#include "fiber_stack_pool.h"
#include "host_execution.h"
#include "kernel_registry.h"
#include "check_modes.h"
#include "launch_engine.h"
#include "warp_exchange.h"

namespace qsim {

constexpr uint32_t kMaxSharedBytesPerBlock = 48 * 1024;

// A fault inside a twin that a GPU would report as a failed launch (719).
class KernelFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BlockRunner;

// The BlockRunner alive on this worker thread, null outside a launch (host_execution.cpp).
extern thread_local BlockRunner* t_running_block;

class BlockRunner {
 public:
  // `shared_limit`: the shared bytes a block may have in all (more once the kernel has opted
  // in to more dynamic shared memory).
  BlockRunner(const KernelTwin& twin, qm_host::Dim3 grid, qm_host::Dim3 block,
              uint32_t dynamic_shared_bytes, void* const* args, bool time_threads = false,
              uint32_t shared_limit = kMaxSharedBytesPerBlock);
  ~BlockRunner();
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  // Runs every thread of the block with the given linear index (x fastest) to the end.
  // Throws KernelFault when a thread faults.
  void run(uint64_t block_linear);

  // The threads' times of every block run so far (zeros unless timing threads).
  ThreadTimes thread_times();

  // The host-execution hooks, for the block running on this worker.
  void barrier(const char* file, int line);
  void* static_shared(const void* key, const char* name, std::size_t bytes, std::size_t align);
  void* dynamic_shared();
  std::size_t dynamic_shared_bytes() const;
  void shared_access(const void* address, std::size_t bytes, qm_host::SharedAccess kind);
  [[noreturn, gnu::cold, gnu::noinline]] void report_out_of_bounds(const void* address, std::size_t bytes,
                                                                    qm_host::SharedAccess kind, std::uintptr_t first,
                                                                    std::uintptr_t end);

  // What racecheck knows of one 4-byte word of shared memory. Intervals number the stretches
  // between barriers of this worker's blocks, so a word last touched in an older interval
  // (or an older block, or an older launch) needs no clearing.
  struct WordState {
    uint32_t write_interval = 0;   // of the last plain store (0: none yet)
    uint32_t atomic_interval = 0;  // of the last atomic
    uint32_t read_interval = 0;    // of the loads below
    uint16_t writer = 0;           // thread of the last plain store
    uint16_t atomic_thread = 0;    // thread of the atomics of atomic_interval, or kSeveralThreads
    uint16_t reader = 0;           // first thread that loaded the word in read_interval
    uint16_t second_reader = 0;    // another thread that did, or kNoThread
  };

  // warp_exchange.cpp
  unsigned long long warp_collective(const qm_host::WarpCall& call);

 private:
  struct FiberSlot {
    boost::context::fiber* scheduler = nullptr;  // where this thread's barrier returns to
    const char* barrier_file = nullptr;          // the __syncthreads() it waits at
    int barrier_line = 0;
    bool exited = false;
    qm_host::Dim3 index{};  // threadIdx, worked out once per block rather than at every resume
  };

  struct StaticSlot {
    const void* key;
    const char* name;
    std::size_t offset;  // from shared_
    std::size_t bytes;
  };

  void run_plain();
  void run_fibers();
  // The ticks since `mark`, less any time the worker was descheduled; moves `mark` on to
  // the start of the next stretch.
  uint64_t stretch_ticks(uint64_t& mark);
  void account_thread(uint64_t ticks);
  void start_interval();
  void check_barrier_agreement();
  void track_shared();
  // The name of the shared array holding `offset` and the offset's byte within it.
  std::string describe_shared(std::size_t offset) const;
  void report(std::string fault);
  [[noreturn, gnu::cold, gnu::noinline]] void report_outside(std::size_t offset, std::size_t bytes,
                                                              qm_host::SharedAccess kind);
  // racecheck's record of the words an access of thread `me` covers; track_word is false
  // once it has reported a hazard.
  template <qm_host::SharedAccess kind>
  [[gnu::always_inline]] bool track_word(std::size_t w, std::size_t at, uint16_t me);
  template <qm_host::SharedAccess kind>
  [[gnu::always_inline]] void track_words(std::size_t offset, std::size_t end, uint16_t me);
  [[gnu::cold, gnu::noinline]] void report_hazard(const char* hazard, const char* access, unsigned other, const char* other_access,
                     std::size_t offset);
  std::string thread_name(unsigned linear) const;
  qm_host::Dim3 thread_index(unsigned linear) const;
  // Warp intrinsics (warp_exchange.cpp): checks a lane's call as it arrives; completes the
  // rendezvous of `thread`'s call if every lane it names waits there (true); answers or
  // abandons the lanes still waiting once nothing else can run (true if it released any).
  void check_warp_call(unsigned thread, const qm_host::WarpCall& call);
  bool complete_warp_call(unsigned thread);
  bool settle_warps();
  void release_abandoned_warps();
  std::string warp_place(unsigned thread, const qm_host::WarpCall& call) const;
  std::string lane_name(unsigned thread) const;
  [[noreturn]] void warp_fault(std::string fault);

  const KernelTwin& twin_;
  qm_host::Dim3 grid_;
  qm_host::Dim3 block_;
  unsigned threads_per_block_;
  uint32_t dynamic_bytes_;
  void* const* args_;

  // Dynamic shared memory first, then the static QM_SHARED arrays, in one 16-aligned arena.
  std::unique_ptr<unsigned char[]> arena_storage_;
  unsigned char* shared_;
  std::size_t static_base_;  // offset of the QM_SHARED arrays from shared_
  std::size_t shared_limit_;
  std::size_t static_used_ = 0;
  std::vector<StaticSlot> static_slots_;

  FiberStackCache stacks_;
  std::vector<FiberSlot> fiber_slots_;
  WarpLanes warps_;
  unsigned current_thread_ = 0;  // linear index of the kernel thread running now
  // The block's first fault; the block still runs to its end so that no fiber is left
  // suspended, then the launch fails with it.
  std::string fault_;
  // A hazard found in the interval that ends at a divergent barrier is that divergence's
  // consequence: threads ran on past a barrier their neighbours wait at. The divergence
  // is then reported instead.
  bool fault_is_hazard_ = false;
  uint32_t fault_interval_ = 0;

  uint32_t interval_ = 0;
  std::vector<WordState> shadow_;  // one per word of the arena, once the kernel uses it
  bool track_races_ = true;        // racecheck on (QSIM_RACECHECK=off turns it off)

  // Thread timing, in thread_clock() ticks.
  bool time_threads_;
  double ticks_per_ns_;
  std::vector<uint64_t> fiber_ticks_;  // each fiber's running time in the current block
  uint64_t cpu_reading_ns_ = 0;    // the OS thread's CPU clock at the last reading
  uint64_t cpu_reading_tick_ = 0;  // thread_clock() then
  double longest_ = 0;
  double total_ = 0;
};

}  // namespace qsim
