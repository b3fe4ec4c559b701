#include "kernel_runtime.h"

#include <cstdio>
#include <cstdlib>

#include "block_runner.h"

namespace qsim {

thread_local KernelThreadState t_kernel_thread{};

namespace {

BlockRunner& running_block(const char* what) {
  BlockRunner* block = t_kernel_thread.block;
  if (block == nullptr) {
    // Only reachable by calling a twin directly instead of through run_kernel.
    std::fprintf(stderr, "qsim: %s called outside a kernel launch\n", what);
    std::abort();
  }
  return *block;
}

}  // namespace

void kernel_block_barrier() { running_block("__syncthreads()").barrier(); }

void* kernel_static_shared(const void* key, std::size_t bytes, std::size_t align) {
  return running_block("QM_SHARED").static_shared(key, bytes, align);
}

void* kernel_dynamic_shared() { return running_block("QM_DYNAMIC_SHARED").dynamic_shared(); }

}  // namespace qsim
