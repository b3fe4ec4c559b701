// Exclusive scan of one int per thread across a block of `Threads` threads, earlier threads
// first, with four barriers: Threads / Group threads scan Group values each, one thread
// scans their totals, and every thread adds its group's offset. `sums` holds
// qm_block_scan_ints(Threads, Group) ints; value i sits at i + i / Group, so that the
// scanning threads fall on different banks. `total` receives the sum of all values. Every
// thread of the block must call it; `sums` may be reused once it returns. The sparse
// transpose and the device sort rank their tiles with it.
#ifndef QUILLMERE_KERNELS_BLOCK_INT_SCAN_H
#define QUILLMERE_KERNELS_BLOCK_INT_SCAN_H

#include "kernel_support.h"

#define QM_BLOCK_SCAN_INTS_OF(threads, group) ((threads) + (threads) / (group) + (group) + 1)

template <int Threads, int Group, class Shared>
__device__ __forceinline__ int qm_block_exclusive_scan_ints(Shared& sums, int value, int& total) {
  static_assert(Threads / Group <= Group, "one thread scans the group totals into the slots after them");
  const int padded = Threads + Threads / Group;
  const int t = (int)threadIdx.x;
  sums[t + t / Group] = value;
  __syncthreads();
  if (t < Threads / Group) {
    int running = 0;
    for (int j = 0; j < Group; ++j) {
      const int at = t * (Group + 1) + j;
      const int v = sums[at];
      sums[at] = running;
      running += v;
    }
    sums[padded + t] = running;
  }
  __syncthreads();
  if (t == 0) {
    int running = 0;
    for (int g = 0; g < Threads / Group; ++g) {
      const int v = sums[padded + g];
      sums[padded + g] = running;
      running += v;
    }
    sums[padded + Group] = running;
  }
  __syncthreads();
  const int before = sums[t + t / Group] + sums[padded + t / Group];
  total = sums[padded + Group];
  __syncthreads();
  return before;
}

#endif
