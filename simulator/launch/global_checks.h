// Checks on global memory that need every load and store a kernel makes: racecheck for
// global memory and exact allocation bounds. The host twins are built a second time with
// GCC's ThreadSanitizer instrumentation (-fsanitize=thread), which puts a call before every
// load, store and atomic the compiled code makes; this simulator, not the sanitizer's
// runtime, defines those calls (instrumented_access.cpp) and hands the ones that land in
// device memory to the functions below. Launches use that build while the "global" check is
// on (check_modes.h); the plain build never pays for it.
//
// racecheck: per launch, each 4-byte word of device memory keeps its last store (or atomic)
// and its last load: which block and thread made it, and when in that block's life (a clock
// that moves on at every barrier and every fence). Two accesses of one word by different
// threads, at least one of them a plain store, or a plain access and an atomic, are a hazard
// unless something orders them:
//  - threads of one block: a __syncthreads() between them;
//  - threads of different blocks: the first block made a __threadfence() after its access
//    and then an atomic (its release), and the second block made an atomic after that
//    release followed by a __threadfence() (its acquire) before its access. This is the
//    last-block-combines pattern: partials stored, fence, count with atomicAdd; the block
//    that counts last fences and reads them all.
// Atomics on one word are ordered among themselves, and a thread's plain access after its
// own atomic on the word is ordered after every earlier atomic there. The first hazard of
// a launch fails it (719) with one line in the shared-memory racecheck's words.
//
// exact bounds: a load or store of bytes past an allocation's requested end (the up to 255
// bytes of alignment slack the driver leaves before the guard page) or before its start is
// reported as memcheck reports an access outside an allocation, and fails the launch with
// CUDA_ERROR_ILLEGAL_ADDRESS (700). Without it, only stores there are caught (by the
// canary, after the launch), and loads go unseen.
//
// The records live in a shadow of the device range (16 bytes per 4-byte word, reserved
// once and filled in by the system only where kernels touch it), stamped with the launch
// that wrote them, so no launch clears them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "check_modes.h"
#include "host_execution.h"

namespace qsim {

// The address range allocations come from (the simulated device's reservation), and how to
// describe an address of it in a report ("0x... (8 bytes past the end of allocation 0x...
// of 80 bytes)"). Called once, before any launch; tests that launch on host memory may
// call it with a range of their own.
QSIM_CHECKS_API void track_device_range(std::uintptr_t base, std::uint64_t bytes,
                                        std::string (*describe)(std::uint64_t address));

// An allocation's first byte and requested size, made and given back (exact bounds).
QSIM_CHECKS_API void note_allocation(std::uintptr_t start, std::uint64_t requested);
QSIM_CHECKS_API void note_release(std::uintptr_t start, std::uint64_t requested);

struct GlobalLane;

// One launch under the global checks: while it is alive, the worker threads that run its
// blocks (GlobalLaunch::Worker) have their instrumented accesses checked.
class GlobalLaunch {
 public:
  GlobalLaunch(const std::string& kernel, qm_host::Dim3 grid, qm_host::Dim3 block);
  ~GlobalLaunch();
  GlobalLaunch(const GlobalLaunch&) = delete;
  GlobalLaunch& operator=(const GlobalLaunch&) = delete;

  // Registers the calling worker thread for the launch's lifetime.
  class Worker {
   public:
    explicit Worker(GlobalLaunch* launch);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

   private:
    struct GlobalLane* lane_ = nullptr;
  };

  // The launch's first fault: 0, CUDA_ERROR_LAUNCH_FAILED (a race) or
  // CUDA_ERROR_ILLEGAL_ADDRESS (exact bounds), and its report line.
  int status() const;
  std::string fault() const;

  struct State;

 private:
  State* state_;
};

// Events of the block running on the calling worker thread (no-ops outside a launch under
// the global checks): a block starts, its threads pass a barrier, a thread makes a fence.
void global_block_start(std::uint64_t block_linear);
void global_barrier();
void global_fence();

// A load or store the instrumentation cannot see (the cross-block views of
// kernels/host_cross_block.h make theirs in the simulator), checked as if it could.
enum class GlobalAccess : unsigned char { read, write, atomic };
void global_access(const void* address, std::size_t bytes, GlobalAccess kind);

}  // namespace qsim
