// The host-execution interface of kernels/: everything the host build of a kernel needs
// from whatever runs it on the CPU, in the package's own terms.
//
//   declared here                 implemented by
//   ---------------------------   ------------------------------------------------------
//   t_thread_indices (the         the executor, which sets them before each kernel thread
//   built-in index variables)     runs (simulator/launch/host_execution.cpp defines it,
//                                 simulator/launch/block_runner.cpp writes it)
//   block_barrier                 the executor (simulator/launch/host_execution.cpp)
//   static_shared, dynamic_shared the executor (simulator/launch/host_execution.cpp)
//   shared_access,                the executor (simulator/launch/host_execution.cpp);
//   shared_out_of_bounds          called by the shared-memory views of host_shared_memory.h
//   thread_fence                  the executor (simulator/launch/host_execution.cpp)
//   cross_block_load, _store      the executor (simulator/launch/host_execution.cpp);
//                                 called by the cross-block views of host_cross_block.h
//   register_kernel,              the executor (simulator/launch/host_execution.cpp);
//   register_instrumented_kernel  called by KernelRegistrar in host_kernel_registrar.h
//   atomic_*                      here, inline: they need nothing from the executor
//
// kernel_support.h maps the CUDA spellings (threadIdx, __syncthreads, QM_SHARED, ...) onto
// this interface for the host build, and onto clang's NVPTX built-ins for the device build,
// which never includes this file. Kernel files do not use it directly.
//
// The host build of kernels/ is compiled into the executor's own library, so every name
// declared here is resolved there at link time.
#pragma once

#if defined(__CUDA_ARCH__)
#error "host_execution.h is for the host build of kernels/ only"
#endif

#include <cstddef>
#include <cstdint>

namespace qm_host {

struct Dim3 {
  unsigned x, y, z;
};

// threadIdx, blockIdx, blockDim and gridDim of the kernel thread running on this OS thread.
struct ThreadIndices {
  Dim3 thread_idx;
  Dim3 block_idx;
  Dim3 block_dim;
  Dim3 grid_dim;
};

// One per OS thread, defined by the executor. Kernels read these indices constantly, so
// they are a thread_local read inline, never a call: an executor runs the threads of a
// block on one OS thread one at a time (as a loop or as fibers) and rewrites this before
// each of them runs.
// The initial-exec model makes each read one load off the thread pointer instead of a
// call through a TLS descriptor; the executor's thread-local storage is small enough for the
// loader's static reserve even in a library opened with dlopen.
#define QM_HOST_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
extern thread_local ThreadIndices t_thread_indices QM_HOST_INITIAL_EXEC;

// Read-only for kernels, as CUDA's built-in variables are.
inline const ThreadIndices& thread_indices() { return t_thread_indices; }

// __syncthreads(): suspends the calling kernel thread until every thread of its block that
// has not exited has arrived (as on a GPU, an exited thread no longer holds a barrier up).
// A kernel registered without barriers must fail its launch here. `file` and `line` name
// the call in the kernel's source: threads of a block that wait at different barriers at
// once are a kernel fault the executor reports by them.
void block_barrier(const char* file, int line);

// The running block's copy of one QM_SHARED array. `key` is unique per declaration (the
// address of a static next to it): every thread of the block that reaches the declaration
// gets the same storage, other blocks get their own. Its contents start undefined, as on
// a GPU. `name` is the array's name in the kernel, for fault reports.
void* static_shared(const void* key, const char* name, std::size_t bytes, std::size_t align);

// The running block's dynamic shared memory (the launch's byte count, 16-byte aligned,
// contents undefined), and that byte count.
void* dynamic_shared();
std::size_t dynamic_shared_bytes();

enum class SharedAccess : unsigned char { read, write, atomic };

// Every load and store a kernel makes to block-shared memory, made known before it happens
// (host_shared_memory.h), so that the executor can tell when two threads of a block touch
// the same word with no barrier between them, which a GPU leaves to chance. An access
// outside the block's shared memory fails the launch from here.
void shared_access(const void* address, std::size_t bytes, SharedAccess kind);

// An access through a shared-memory view outside the array the view came from, whose
// bytes are [first, end) (host_shared_memory.h checks): fails the launch from here,
// naming the array and where the access landed.
[[noreturn, gnu::cold]] void shared_out_of_bounds(const void* address, std::size_t bytes, SharedAccess kind,
                                                  std::uintptr_t first, std::uintptr_t end);

// __threadfence(): the calling thread's stores to global memory reach every block before
// its later ones do (a full fence on the host), and the executor learns of it: its
// cross-block model makes the thread's block's stores visible here, and its global-memory
// racecheck counts the fence as the start of a release.
void thread_fence();

// Every load and store a kernel makes through a cross-block view (host_cross_block.h),
// made by the executor: it may keep a store from other blocks until the writer's fence,
// and may answer a load that is not volatile from a stale copy, as a GPU may.
void cross_block_load(const void* address, void* out, std::size_t bytes, bool is_volatile);
void cross_block_store(void* address, const void* in, std::size_t bytes);

// The layout of one kernel parameter as the host twin takes it.
struct ParamLayout {
  std::uint32_t size;
  std::uint32_t align;
};

// Runs the kernel for the current kernel thread, argument i read from args[i].
using KernelTrampoline = void (*)(void* const* args);
// Runs the kernel for every thread of the current block in turn (x fastest), each thread
// with its own copy of the arguments, writing each one's threadIdx before it runs and
// counting the threads that finished in *finished. For kernels without barriers: it
// spares the executor a call and the arguments' unpacking per thread.
using BlockTrampoline = void (*)(void* const* args, unsigned* finished);

// Makes a kernel's host build launchable under its entry name; called during static
// initialisation (see host_kernel_registrar.h), so the executor must accept calls before
// its own statics are constructed. `params` need only live for the call. `cooperative`:
// the kernel reaches __syncthreads, so its threads must be able to wait for each other.
void register_kernel(const char* name, const ParamLayout* params, std::size_t param_count,
                     KernelTrampoline trampoline, BlockTrampoline block_trampoline, bool cooperative);
// The same for a build of the kernel whose every memory access calls the instrumentation
// hooks of -fsanitize=thread (GCC defines __SANITIZE_THREAD__ there); the executor runs it
// instead of the plain build when it wants to see every access.
void register_instrumented_kernel(const char* name, const ParamLayout* params, std::size_t param_count,
                                  KernelTrampoline trampoline, bool cooperative);

// Atomics: the executor runs kernels on ordinary host memory, with the blocks of a launch
// on several OS threads at once, so the compiler's __atomic built-ins are the whole
// implementation. Relaxed, like CUDA's: they order nothing but the one location they touch.

template <class T>
inline T atomic_fetch_add(T* p, T v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }

template <class T>
inline T atomic_fetch_or(T* p, T v) { return __atomic_fetch_or(p, v, __ATOMIC_RELAXED); }

// The CPU has no fetch_add for floating point; a compare-exchange loop on the value does
// it. A failed exchange means another worker holds the line: backing off before the next
// try lets that worker finish instead of both trading the line back and forth. Kernels
// keep such atomics few (they add up in shared memory first), so a wait is rare.
inline void atomic_backoff(unsigned attempt) {
  for (unsigned i = 0; i < (1u << (attempt < 6 ? attempt : 6)); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }
}

template <class T>
inline T atomic_fetch_add_float(T* p, T v) {
  T old;
  __atomic_load(p, &old, __ATOMIC_RELAXED);
  T desired = old + v;
  for (unsigned attempt = 0;
       !__atomic_compare_exchange(p, &old, &desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); ++attempt) {
    atomic_backoff(attempt);
    desired = old + v;
  }
  return old;
}

template <class T>
inline T atomic_compare_swap(T* p, T expected, T desired) {
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return expected;  // the value seen, whether or not the swap happened
}

template <class T>
inline T atomic_exchange(T* p, T v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }

// Stores v unless keep_old(old, v); returns the value seen (atomicMax / atomicMin).
template <class T, class Keep>
inline T atomic_update_if(T* p, T v, Keep keep_old) {
  T old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!keep_old(old, v) &&
         !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}

}  // namespace qm_host
