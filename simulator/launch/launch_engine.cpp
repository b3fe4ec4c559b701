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

std::string dims(const char* what, const unsigned d[3]) {
  return std::string(what) + " (" + std::to_string(d[0]) + "," + std::to_string(d[1]) + "," + std::to_string(d[2]) +
         ")";
}

// A launch a GPU refuses, and why; an empty reason when it may run. The geometry limits
// hold on every GPU the product supports (compute capability 6.0 and later); shared memory
// and registers are those of an sm_80 block.
struct Refusal {
  int status = 0;
  std::string reason;
};

Refusal check_launch(const PtxEntry& entry, const LaunchGeometry& g, int64_t max_dynamic_shared) {
  static const char* const axes[3] = {"x", "y", "z"};
  const unsigned block_limits[3] = {1024, 1024, 64};
  const unsigned grid_limits[3] = {2147483647u, 65535, 65535};
  const auto invalid = [](std::string reason) { return Refusal{CUDA_ERROR_INVALID_VALUE, std::move(reason)}; };
  const auto too_many = [](std::string reason) {
    return Refusal{CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, std::move(reason)};
  };
  const std::string block = dims("block", g.block);
  for (int i = 0; i < 3; ++i) {
    if (g.grid[i] == 0 || g.block[i] == 0) {
      return invalid(dims("grid", g.grid) + " of " + block + " has a dimension of 0; each must be at least 1");
    }
    if (g.block[i] > block_limits[i]) {
      return invalid(block + " is " + std::to_string(g.block[i]) + " threads along " + axes[i] + ", more than the " +
                     std::to_string(block_limits[i]) + " a block may have");
    }
    if (g.grid[i] > grid_limits[i]) {
      return invalid(dims("grid", g.grid) + " is " + std::to_string(g.grid[i]) + " blocks along " + axes[i] +
                     ", more than the " + std::to_string(grid_limits[i]) + " a grid may have");
    }
  }
  const uint64_t threads = static_cast<uint64_t>(g.block[0]) * g.block[1] * g.block[2];
  if (threads > kSm80MaxThreadsPerBlock) {
    return invalid(block + " has " + std::to_string(threads) + " threads, more than the 1024 a block may have");
  }

  const uint64_t shared = static_cast<uint64_t>(g.shared_bytes) + entry.static_shared_bytes;
  const std::string asked = "shared memory: " + std::to_string(shared) + " bytes a block (" +
                            std::to_string(g.shared_bytes) + " dynamic, " +
                            std::to_string(entry.static_shared_bytes) + " static), ";
  const std::string attribute = "CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES";
  if (max_dynamic_shared < 0 && shared > kSm80SharedBytesDefault) {
    return invalid(asked + "more than the 49152 a block may have without opting in to more dynamic shared memory "
                           "(cuFuncSetAttribute, " + attribute + ")");
  }
  if (max_dynamic_shared >= 0 && g.shared_bytes > static_cast<uint64_t>(max_dynamic_shared)) {
    return invalid(asked + "more dynamic shared memory than the " + std::to_string(max_dynamic_shared) +
                   " bytes the kernel opted in to (" + attribute + ")");
  }
  if (shared > kSm80SharedBytesOptIn) return invalid(asked + "more than the 166912 an sm_80 block may have");

  if (entry.max_threads != 0 && threads > entry.max_threads) {
    return too_many("threads: " + block + " has " + std::to_string(threads) + " threads, more than the " +
                    std::to_string(entry.max_threads) + " of the kernel's __launch_bounds__ (.maxntid)");
  }
  const uint64_t registers = block_registers(entry, threads);
  if (registers > kSm80RegistersPerBlock) {
    const uint64_t warps = (threads + 31) / 32;
    return too_many("registers: " + block + " needs " + std::to_string(registers) + " registers (" +
                    std::to_string(warps) + " warps of " + std::to_string(registers / warps) + ", for " +
                    std::to_string(entry.registers) + " a thread), more than the 65536 an sm_80 block may have");
  }
  return {};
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
                       control.thread_times != nullptr,
                       control.max_dynamic_shared_bytes < 0 ? kSm80SharedBytesDefault : kSm80SharedBytesOptIn);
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

uint64_t block_registers(const PtxEntry& entry, uint64_t threads) {
  const uint64_t per_warp = (static_cast<uint64_t>(entry.registers) * 32 + kSm80RegisterUnit - 1) /
                            kSm80RegisterUnit * kSm80RegisterUnit;
  return (threads + 31) / 32 * per_warp;
}

uint32_t max_threads_per_block(const PtxEntry& entry) {
  uint32_t most = kSm80MaxThreadsPerBlock;
  if (entry.max_threads != 0 && entry.max_threads < most) most = entry.max_threads;
  const uint64_t one_warp = block_registers(entry, 32);
  if (one_warp > 0 && kSm80RegistersPerBlock / one_warp * 32 < most) {
    most = static_cast<uint32_t>(kSm80RegistersPerBlock / one_warp * 32);
  }
  return most;
}

uint32_t default_dynamic_shared_limit(const PtxEntry& entry) {
  return entry.static_shared_bytes >= kSm80SharedBytesDefault ? 0 : kSm80SharedBytesDefault - entry.static_shared_bytes;
}

int run_kernel(const PtxEntry& entry, const LaunchGeometry& geometry, void** params,
               const LaunchControl& control) {
  const KernelTwin* twin = find_kernel_twin(entry.name);
  if (twin == nullptr || !params_match(entry, *twin)) {
    // load_ptx_module refuses such modules; an entry built by hand can still get here.
    std::fprintf(stderr, "qsim: kernel '%s' has no host twin with its parameter list\n",
                 entry.name.c_str());
    return CUDA_ERROR_INVALID_PTX;
  }
  const Refusal refusal = check_launch(entry, geometry, control.max_dynamic_shared_bytes);
  if (refusal.status != 0) {
    std::fprintf(stderr, "qsim: launch of '%s' refused: %s: %s\n", entry.name.c_str(), refusal.reason.c_str(),
                 refusal.status == CUDA_ERROR_INVALID_VALUE ? "CUDA_ERROR_INVALID_VALUE"
                                                            : "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES");
    return refusal.status;
  }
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
    instrumented.run_block = nullptr;  // every thread through the instrumented build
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
