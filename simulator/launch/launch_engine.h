// The simulator's kernel machinery: reading PTX modules and running the host twins
// of the kernels compiled from kernels/. The driver layer (cuModuleLoad,
// cuModuleGetFunction, cuLaunchKernel) is a thin shell over these calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qsim {

struct PtxParam {
  uint32_t size;   // bytes, as the PTX declares them
  uint32_t align;  // bytes
};

struct PtxEntry {
  std::string name;
  std::vector<PtxParam> params;
  // Bytes of `__shared__` arrays the PTX gives this kernel (its static shared memory, as
  // ptxas counts it where the limits table has the kernel); counts against a block's shared
  // memory together with the launch's dynamic bytes.
  uint32_t static_shared_bytes = 0;
  // Registers a thread takes on sm_80 (kernel_limits.h); 0 when not known.
  uint32_t registers = 0;
  // Threads of its `.maxntid` (__launch_bounds__), 0 without one.
  uint32_t max_threads = 0;
};

// What one block may have on the GPU the simulator stands in for (compute capability 8.0).
constexpr uint32_t kSm80SharedBytesDefault = 48 * 1024;  // without the opt-in attribute
constexpr uint32_t kSm80SharedBytesOptIn = 163 * 1024;   // static and dynamic, opted in
constexpr uint32_t kSm80RegistersPerBlock = 65536;
constexpr uint32_t kSm80RegisterUnit = 256;  // registers go to a warp in units of this many
constexpr uint32_t kSm80MaxThreadsPerBlock = 1024;

// The registers a block of `threads` threads of `entry` takes: each warp's, rounded up to the
// allocation unit, for every warp (a partial warp takes a whole warp's).
uint64_t block_registers(const PtxEntry& entry, uint64_t threads);

// The most threads a block of `entry` may have: 1024, its __launch_bounds__, and what its
// registers allow (cuFuncGetAttribute's CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK).
uint32_t max_threads_per_block(const PtxEntry& entry);

// The dynamic shared memory a launch of `entry` may ask for before any opt-in: 48 KiB less
// its static shared memory.
uint32_t default_dynamic_shared_limit(const PtxEntry& entry);

struct PtxModule {
  std::vector<PtxEntry> entries;
};

// Reads a PTX text file and takes every `.entry` with its parameter list.
// Returns 0 or a driver status: 301 (file missing or unreadable), 222 (`.version`
// newer than the simulated driver understands), 218 (malformed text, a `.target`
// the device cannot run, or an entry whose parameter list differs from its host
// twin's, or an entry with no host twin: explained on stderr).
int load_ptx_module(const std::string& path, int cc_major, PtxModule& out);

// Null when the module has no entry of that name.
const PtxEntry* find_entry(const PtxModule& module, const char* name);

struct LaunchGeometry {
  unsigned grid[3];
  unsigned block[3];
  unsigned shared_bytes;  // dynamic shared memory
};

// Each kernel thread's own running time, summed over the launch, in the units of
// thread_clock(). For a kernel run as fibers a thread's time is the sum of its stretches
// between barriers. Time the worker spent descheduled by the OS is taken out (see
// block_runner.h), so that a preempted thread does not pass for a long one.
struct ThreadTimes {
  double longest = 0;  // the longest single thread's
  double total = 0;    // all threads' together
};

// What the caller's memory checks ask of a launch.
struct LaunchControl {
  // Once true (an illegal access was trapped), no further block starts, as a GPU stops a
  // faulting grid.
  const std::atomic<bool>* stop = nullptr;
  // One worker taking the blocks in order, so that a second run repeats the first exactly
  // (float atomics included).
  bool serial = false;
  // When set, every kernel thread is timed (two cycle-counter reads each) and the launch's
  // figures are written here; off, the threads run with no clock read at all.
  ThreadTimes* thread_times = nullptr;
  // The most dynamic shared memory the kernel has opted in to (cuFuncSetAttribute with
  // CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES); negative: no opt-in, 48 KiB in all.
  int64_t max_dynamic_shared_bytes = -1;
};

// Checks the launch as a GPU would and runs the host twin of `entry` to completion,
// copying each parameter from params[i] by the PTX size. Returns 0 or a driver status:
// 1 for a geometry or shared memory a block may not have, 701 for more threads than the
// kernel's __launch_bounds__ or its registers allow (each refusal explained in one line on
// stderr), 719 when the twin faults, e.g. a barrier in a kernel registered as barrier-free,
// or a check of check_modes.h finds a hazard; 700 for an access past an allocation's end
// that only the exact bounds of the global checks see.
// The caller has already opened device memory to the host.
int run_kernel(const PtxEntry& entry, const LaunchGeometry& geometry, void** params,
               const LaunchControl& control = LaunchControl{});

}  // namespace qsim
