// What a host twin sees of the simulated GPU while it runs: its thread's built-in
// indices, the block barrier and the block's shared memory. kernels/kernel_support.h maps
// the CUDA spellings onto these for the host build of kernels/.
#pragma once

#include <cstddef>

#include "kernel_twin_registrar.h"

namespace qsim {

struct KernelDim3 {
  unsigned x, y, z;
};

class BlockRunner;

struct KernelThreadState {
  KernelDim3 thread_idx;
  KernelDim3 block_idx;
  KernelDim3 block_dim;
  KernelDim3 grid_dim;
  BlockRunner* block;  // null outside a launch
};

// One per OS thread: the threads of a block run on one worker, one at a time (as a loop
// or as fibers), and the worker rewrites this state before each of them runs.
extern thread_local KernelThreadState t_kernel_thread;

inline const KernelThreadState& kernel_thread() { return t_kernel_thread; }

// __syncthreads(): suspends the calling thread until every live thread of its block has
// arrived. In a kernel not registered as cooperative it aborts the launch (719).
void kernel_block_barrier();

// The block's copy of one QM_SHARED array, identified by its declaration's key; the first
// thread of the block to reach the declaration allocates it, poisoned, as a GPU leaves
// shared memory uninitialised.
void* kernel_static_shared(const void* key, std::size_t bytes, std::size_t align);

// The block's dynamic shared memory (16-byte aligned, poisoned).
void* kernel_dynamic_shared();

}  // namespace qsim
