// The simulator's implementation of the host-execution interface that kernels/ declares
// (kernels/host_execution.h): the per-thread built-in indices, the block barrier, the
// block's shared memory and the record of its accesses, handed to the BlockRunner of the
// launch running on this worker thread, and kernel registration, handed to the twin registry.
#include "host_execution.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "block_runner.h"
#include "global_checks.h"
#include "kernel_registry.h"
#include "weak_memory.h"

namespace qsim {

thread_local BlockRunner* t_running_block = nullptr;

namespace {

BlockRunner& running_block(const char* what) {
  BlockRunner* block = t_running_block;
  if (block == nullptr) {
    // Only reachable by calling a twin directly instead of through run_kernel.
    std::fprintf(stderr, "qsim: %s called outside a kernel launch\n", what);
    std::abort();
  }
  return *block;
}

}  // namespace
}  // namespace qsim

namespace qm_host {

// BlockRunner writes these (block_runner.cpp) before each kernel thread runs.
thread_local ThreadIndices t_thread_indices QM_HOST_INITIAL_EXEC{};

void block_barrier(const char* file, int line) {
  qsim::running_block("__syncthreads()").barrier(file, line);
}

void* static_shared(const void* key, const char* name, std::size_t bytes, std::size_t align) {
  return qsim::running_block("QM_SHARED").static_shared(key, name, bytes, align);
}

void* dynamic_shared() { return qsim::running_block("QM_DYNAMIC_SHARED").dynamic_shared(); }

std::size_t dynamic_shared_bytes() { return qsim::running_block("QM_DYNAMIC_SHARED").dynamic_shared_bytes(); }

void shared_out_of_bounds(const void* address, std::size_t bytes, SharedAccess kind, std::uintptr_t first,
                          std::uintptr_t end) {
  qsim::running_block("a shared memory access").report_out_of_bounds(address, bytes, kind, first, end);
}

void shared_access(const void* address, std::size_t bytes, SharedAccess kind) {
  qsim::running_block("a shared memory access").shared_access(address, bytes, kind);
}

void thread_fence() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  qsim::global_fence();
  qsim::weak_memory_fence();
}

void cross_block_load(const void* address, void* out, std::size_t bytes, bool is_volatile) {
  qsim::global_access(address, bytes, qsim::GlobalAccess::read);
  if (!qsim::weak_memory_load(address, out, bytes, is_volatile)) std::memcpy(out, address, bytes);
}

void cross_block_store(void* address, const void* in, std::size_t bytes) {
  qsim::global_access(address, bytes, qsim::GlobalAccess::write);
  if (!qsim::weak_memory_store(address, in, bytes)) std::memcpy(address, in, bytes);
}

namespace {

qsim::KernelTwin describe_twin(const char* name, const ParamLayout* params, std::size_t param_count,
                               KernelTrampoline trampoline, bool cooperative) {
  qsim::KernelTwin twin{name, {}, trampoline, cooperative};
  twin.params.reserve(param_count);
  for (std::size_t i = 0; i < param_count; ++i) {
    twin.params.push_back(qsim::PtxParam{params[i].size, params[i].align});
  }
  return twin;
}

}  // namespace

void register_kernel(const char* name, const ParamLayout* params, std::size_t param_count,
                     KernelTrampoline trampoline, BlockTrampoline block_trampoline, bool cooperative) {
  qsim::KernelTwin twin = describe_twin(name, params, param_count, trampoline, cooperative);
  twin.run_block = block_trampoline;
  qsim::register_kernel_twin(std::move(twin));
}

void register_instrumented_kernel(const char* name, const ParamLayout* params, std::size_t param_count,
                                  KernelTrampoline trampoline, bool cooperative) {
  qsim::register_instrumented_twin(describe_twin(name, params, param_count, trampoline, cooperative));
}

}  // namespace qm_host
