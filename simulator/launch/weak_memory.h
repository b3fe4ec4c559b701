// The cross-block memory model: what a GPU's memory system may do to the global memory that
// blocks of one launch share, for the buffers kernels declare with qm_cross_block
// (kernels/host_cross_block.h); on while the "weak_memory" check is (check_modes.h).
//
//  - A store stays in its block (a store buffer) until a thread of the block makes a
//    __threadfence(), or until the launch ends: until then the block's own threads see it,
//    other blocks do not. A fence makes every earlier store of its block visible, as a
//    fence after a __syncthreads() does on the device.
//  - Each block runs on one of a few multiprocessors, and each multiprocessor has an L1
//    cache that holds every 128-byte line a load that is not volatile brought in, for the
//    whole launch. Its own blocks' stores update it; other multiprocessors' do not. So a
//    load that is not volatile may return what the line held when it came in, however
//    long ago. Volatile loads read what every block can see.
//
// A load that another block's unfenced store would have answered, or that its L1 answers
// with a value other than the one every block can see, is a fault of the kernel: the launch
// fails (719) with one line saying which.
//
// So that blocks meet the model in many arrangements, the launch runs its blocks on one
// worker, in an order shuffled per launch, each on a multiprocessor drawn at random.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host_execution.h"

namespace qsim {

class WeakMemoryLaunch {
 public:
  // `repeatable`: the launch must give the same result when run again (strict initcheck
  // compares runs), so its block order follows from the kernel and its grid alone.
  WeakMemoryLaunch(const std::string& kernel, qm_host::Dim3 grid, qm_host::Dim3 block, bool repeatable);
  ~WeakMemoryLaunch();
  WeakMemoryLaunch(const WeakMemoryLaunch&) = delete;
  WeakMemoryLaunch& operator=(const WeakMemoryLaunch&) = delete;

  // The block that runs `position`-th (a permutation of the grid's blocks).
  uint64_t block_at(uint64_t position) const;
  // The calling thread starts the block that runs `position`-th.
  void block_start(uint64_t position);
  // The launch's end: every store still held reaches memory.
  void finish();

  // 0 or CUDA_ERROR_LAUNCH_FAILED, and the report line.
  int status() const;
  std::string fault() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// For the cross-block views (host_execution.cpp): false when the calling thread runs no
// launch under the model, and the caller makes the access itself.
bool weak_memory_load(const void* address, void* out, std::size_t bytes, bool is_volatile);
bool weak_memory_store(void* address, const void* in, std::size_t bytes);
void weak_memory_fence();

}  // namespace qsim
