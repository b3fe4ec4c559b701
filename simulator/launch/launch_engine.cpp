// run_kernel: the GPU's launch checks, parameter marshalling, and the blocks of a launch
// shared out over a few worker threads.
#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "block_runner.h"
#include "check_modes.h"
#include "global_checks.h"
#include "kernel_registry.h"
#include "launch_engine.h"
#include "qsim/cuda_abi.h"
#include "weak_memory.h"

namespace qsim {
namespace {

// Below this many threads in the whole grid, starting worker threads costs more than
// the kernel does.
constexpr uint64_t kParallelThreshold = 16384;
// A kernel with barriers runs its threads as fibers, each switch costing far more than a
// plain thread's start, so a few blocks of it already pay for the workers.
constexpr uint64_t kCooperativeParallelThreshold = 1024;
// Launches of more threads than this run without the global checks and the cross-block
// model: a fault those find shows at a test's sizes, and a launch over tens of millions of
// values under them would take seconds (an interrupt could not be answered in time).
constexpr uint64_t kCheckedThreadsLimit = 1ull << 23;

// The limits every GPU the product supports (compute capability 6.0 and later) enforces.
bool geometry_is_valid(const LaunchGeometry& g, uint32_t static_shared_bytes) {
  for (int i = 0; i < 3; ++i) {
    if (g.grid[i] == 0 || g.block[i] == 0) return false;
  }
  if (g.block[0] > 1024 || g.block[1] > 1024 || g.block[2] > 64) return false;
  if (static_cast<uint64_t>(g.block[0]) * g.block[1] * g.block[2] > 1024) return false;
  if (g.grid[0] > 2147483647u || g.grid[1] > 65535 || g.grid[2] > 65535) return false;
  return static_cast<uint64_t>(g.shared_bytes) + static_shared_bytes <= kMaxSharedBytesPerBlock;
}

// The kernel's arguments, each copied by its declared size into storage aligned as its
// type requires, as the driver copies kernelParams into the parameter space at launch.
class ParameterBuffer {
 public:
  ParameterBuffer(const PtxEntry& entry, const KernelTwin& twin, void** params) {
    std::vector<std::size_t> offsets;
    std::size_t total = 0;
    std::size_t max_align = 16;
    for (std::size_t i = 0; i < entry.params.size(); ++i) {
      const std::size_t align =
          std::max<std::size_t>({1, entry.params[i].align, twin.params[i].align});
      max_align = std::max(max_align, align);
      total = (total + align - 1) / align * align;
      offsets.push_back(total);
      total += entry.params[i].size;
    }
    storage_.resize(total + max_align);
    auto raw = reinterpret_cast<std::uintptr_t>(storage_.data());
    unsigned char* base = storage_.data() + ((raw + max_align - 1) / max_align * max_align - raw);
    for (std::size_t i = 0; i < entry.params.size(); ++i) {
      std::memcpy(base + offsets[i], params[i], entry.params[i].size);
      pointers_.push_back(base + offsets[i]);
    }
  }
  void* const* args() const { return pointers_.data(); }

 private:
  std::vector<unsigned char> storage_;
  std::vector<void*> pointers_;
};

bool params_match(const PtxEntry& entry, const KernelTwin& twin) {
  if (entry.params.size() != twin.params.size()) return false;
  for (std::size_t i = 0; i < entry.params.size(); ++i) {
    if (entry.params[i].size != twin.params[i].size) return false;
  }
  return true;
}

struct LaunchProgress {
  std::atomic<uint64_t> next_block{0};
  std::atomic<bool> failed{false};
  std::mutex fault_mutex;
  std::string fault;
  ThreadTimes times;  // under fault_mutex
};

void run_blocks(const KernelTwin& twin, const LaunchGeometry& g, void* const* args,
                uint64_t total_blocks, const LaunchControl& control, LaunchProgress& progress,
                GlobalLaunch* checks, WeakMemoryLaunch* weak) {
  const std::atomic<bool>* stop = control.stop;
  GlobalLaunch::Worker checked(checks);
  try {
    BlockRunner runner(twin, qm_host::Dim3{g.grid[0], g.grid[1], g.grid[2]},
                       qm_host::Dim3{g.block[0], g.block[1], g.block[2]}, g.shared_bytes, args,
                       control.thread_times != nullptr);
    while (!progress.failed.load(std::memory_order_relaxed) &&
           !(stop && stop->load(std::memory_order_relaxed))) {
      const uint64_t position = progress.next_block.fetch_add(1, std::memory_order_relaxed);
      if (position >= total_blocks) break;
      const uint64_t block = weak ? weak->block_at(position) : position;
      if (weak) weak->block_start(position);
      if (checks) global_block_start(block);
      runner.run(block);
    }
    if (control.thread_times) {
      const ThreadTimes mine = runner.thread_times();
      std::lock_guard<std::mutex> lock(progress.fault_mutex);
      progress.times.longest = std::max(progress.times.longest, mine.longest);
      progress.times.total += mine.total;
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(progress.fault_mutex);
    if (!progress.failed.exchange(true)) progress.fault = e.what();
  }
}

}  // namespace

int run_kernel(const PtxEntry& entry, const LaunchGeometry& geometry, void** params,
               const LaunchControl& control) {
  const KernelTwin* twin = find_kernel_twin(entry.name);
  if (twin == nullptr || !params_match(entry, *twin)) {
    // load_ptx_module refuses such modules; an entry built by hand can still get here.
    std::fprintf(stderr, "qsim: kernel '%s' has no host twin with its parameter list\n",
                 entry.name.c_str());
    return CUDA_ERROR_INVALID_PTX;
  }
  if (!geometry_is_valid(geometry, entry.static_shared_bytes)) return CUDA_ERROR_INVALID_VALUE;
  if (!entry.params.empty() && params == nullptr) return CUDA_ERROR_INVALID_VALUE;

  const uint64_t total_blocks =
      static_cast<uint64_t>(geometry.grid[0]) * geometry.grid[1] * geometry.grid[2];
  const uint64_t total_threads = total_blocks * geometry.block[0] * geometry.block[1] * geometry.block[2];
  const bool checkable = total_threads <= kCheckedThreadsLimit;

  // Under the global checks, the build of the kernel that shows them every access.
  KernelTwin instrumented;
  std::unique_ptr<GlobalLaunch> checks;
  if (checkable && global_checks_enabled() && (load_instrumented_twins(), twin->instrumented != nullptr)) {
    instrumented = *twin;
    instrumented.invoke = twin->instrumented;
    twin = &instrumented;
    checks.reset(new GlobalLaunch(entry.name, qm_host::Dim3{geometry.grid[0], geometry.grid[1], geometry.grid[2]},
                                  qm_host::Dim3{geometry.block[0], geometry.block[1], geometry.block[2]}));
  }
  std::unique_ptr<WeakMemoryLaunch> weak;
  if (checkable && weak_memory_enabled()) {
    weak.reset(new WeakMemoryLaunch(entry.name, qm_host::Dim3{geometry.grid[0], geometry.grid[1], geometry.grid[2]},
                                    qm_host::Dim3{geometry.block[0], geometry.block[1], geometry.block[2]},
                                    control.serial));
  }

  const ParameterBuffer buffer(entry, *twin, params);

  // Asked once: glibc answers by reading a file under /sys, which costs more than a small
  // launch itself.
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  uint64_t workers = cores;
  workers = std::min(workers, total_blocks);
  const uint64_t threshold = twin->cooperative ? kCooperativeParallelThreshold : kParallelThreshold;
  if (total_threads < threshold) workers = 1;
  // Stress tests ask for blocks to run at the same time, however few threads they have.
  if (interleave_enabled() && total_blocks > 1) workers = std::max<uint64_t>(2, std::min<uint64_t>(cores, total_blocks));
  // The cross-block model keeps its state on the one worker it runs the blocks on.
  if (control.serial || weak) workers = 1;

  LaunchProgress progress;
  std::vector<std::thread> helpers;
  for (uint64_t i = 1; i < workers; ++i) {
    try {
      helpers.emplace_back(run_blocks, std::cref(*twin), std::cref(geometry), buffer.args(),
                           total_blocks, std::cref(control), std::ref(progress), checks.get(), weak.get());
    } catch (const std::system_error&) {
      break;  // fewer workers only makes the launch slower
    }
  }
  run_blocks(*twin, geometry, buffer.args(), total_blocks, control, progress, checks.get(), weak.get());
  for (auto& helper : helpers) helper.join();
  if (weak) weak->finish();
  if (control.thread_times) *control.thread_times = progress.times;

  if (progress.failed.load()) {
    std::fprintf(stderr, "qsim: launch of '%s' failed: %s\n", entry.name.c_str(),
                 progress.fault.c_str());
    return CUDA_ERROR_LAUNCH_FAILED;
  }
  if (checks && checks->status() == CUDA_ERROR_ILLEGAL_ADDRESS) {
    std::fprintf(stderr, "qsim: %s\n", checks->fault().c_str());
    return CUDA_ERROR_ILLEGAL_ADDRESS;
  }
  if (checks && checks->status() != 0) {
    std::fprintf(stderr, "qsim: launch of '%s' failed: %s\n", entry.name.c_str(), checks->fault().c_str());
    return checks->status();
  }
  if (weak && weak->status() != 0) {
    std::fprintf(stderr, "qsim: launch of '%s' failed: %s\n", entry.name.c_str(), weak->fault().c_str());
    return weak->status();
  }
  return 0;
}

}  // namespace qsim
