// The few CUDA spellings our kernels use, for both builds of kernels/:
//  - the device build (clang's CUDA front end with -nocudainc, no CUDA headers at all),
//    which becomes inst/ptx/quillmere.ptx;
//  - the host build, which compiles the same source as plain C++ into "host twins" that a
//    CPU executor runs. It maps the spellings onto the host-execution interface declared
//    in host_execution.h (indices, barrier, shared memory, atomics, registration); the
//    CPU simulator implements that interface in simulator/launch/host_execution.cpp.
//    Nothing in kernels/ depends on the simulator.
//
// Kernel files write:
//   extern "C" __global__ void name(params...) { ... }
//   threadIdx / blockIdx / blockDim / gridDim, __syncthreads()
//   QM_SHARED(type, name, count)      a block-shared array (`__shared__ type name[count]`)
//   QM_DYNAMIC_SHARED(type, name)     the launch's dynamic shared memory, as `qm_shared_ptr<type> name`
//   qm_shared_ptr<type>               the type of a pointer into either (`type*` on the device)
//   qm_shared_cast<type>(p)           such a pointer as one to another element type
//                                     (`reinterpret_cast<type*>(p)` on the device)
//   qm_cross_block(p)                 a view of global memory that other blocks of the launch
//                                     read or write (partials combined by the last block,
//                                     lists merged by another block), as
//                                     `qm_cross_block_ptr<type>` (`type*` on the device; type
//                                     may be volatile-qualified); on the host its accesses go
//                                     to the executor's cross-block memory model
//                                     (host_cross_block.h)
//   atomicAdd / atomicCAS / atomicMax / atomicMin / atomicExch / atomicOr   (kernel_atomics.h)
//   __shfl_sync / __shfl_up_sync / __shfl_down_sync / __shfl_xor_sync, __ballot_sync,
//   __any_sync / __all_sync, __syncwarp, __activemask   (warp_intrinsics.h); a kernel that
//                                     reaches one is registered as cooperative, as for
//                                     __syncthreads, since its lanes wait for each other
//   qm_sqrt, qm_log1p, qm_pow, ...    (kernel_math.h)
//   __launch_bounds__(threads, blocks) before a kernel's name, to hold its registers to what
//                                     `blocks` resident blocks of `threads` allow (nothing on
//                                     the host)
//   QM_REGISTER_KERNEL(name) or QM_REGISTER_COOPERATIVE_KERNEL(name) after the kernel;
//   the cooperative form is required for any kernel that reaches __syncthreads().
// Raw `__shared__` is deliberately unavailable on the host: blocks run in parallel there,
// so block-shared storage must come from QM_SHARED. On the host, shared memory is reached
// through views (host_shared_memory.h) that report every access, so that the executor can
// catch threads of a block touching one word with no barrier between them; a pointer into
// shared memory is therefore held as a qm_shared_ptr, never as a plain `type*`.
#pragma once

typedef unsigned long long u64;
typedef long long i64;

#if defined(__CUDA_ARCH__)

#define __global__ __attribute__((global))
#define __device__ __attribute__((device))
#define __host__ __attribute__((host))
#define __shared__ __attribute__((shared))
#define __forceinline__ __inline__ __attribute__((always_inline))
#define __launch_bounds__(...) __attribute__((launch_bounds(__VA_ARGS__)))

#include <__clang_cuda_builtin_vars.h>

// clang provides __syncthreads() as a builtin for the NVPTX target.

// One symbol for all dynamic shared memory: block-scope `extern __shared__` arrays of
// different element types under one name would conflict inside the single translation
// unit that becomes the PTX module.
extern __shared__ __attribute__((aligned(16))) unsigned char qm_dynamic_shared_bytes[];

#define QM_SHARED(type, name, count) __shared__ type name[count]
#define QM_DYNAMIC_SHARED(type, name) \
  type* name = reinterpret_cast<type*>(qm_dynamic_shared_bytes)

template <class T>
using qm_shared_ptr = T*;
template <class T, class U>
__device__ __forceinline__ T* qm_shared_cast(U* p) {
  return reinterpret_cast<T*>(p);
}

template <class T>
using qm_cross_block_ptr = T*;
template <class T>
__device__ __forceinline__ T* qm_cross_block(T* p) {
  return p;
}

#define QM_REGISTER_KERNEL(name)
#define QM_REGISTER_COOPERATIVE_KERNEL(name)

#else  // host twins

#include "host_cross_block.h"
#include "host_execution.h"
#include "host_kernel_registrar.h"
#include "host_shared_memory.h"

// Host twins are linked into the executor's library, which finds them through
// registration; they are not part of what that library exports.
#define __global__ __attribute__((visibility("hidden")))
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)

#define threadIdx (::qm_host::thread_indices().thread_idx)
#define blockIdx (::qm_host::thread_indices().block_idx)
#define blockDim (::qm_host::thread_indices().block_dim)
#define gridDim (::qm_host::thread_indices().grid_dim)
#define __syncthreads() ::qm_host::block_barrier(__FILE__, __LINE__)

// A view with the size of `type[count]`, so sizeof, indexing and decay behave alike.
#define QM_SHARED(type, name, count)                                                      \
  static const char qm_shared_key_##name = 0;                                             \
  ::qm_host::SharedArray<type, static_cast<size_t>(count)>& name =                       \
      *static_cast<::qm_host::SharedArray<type, static_cast<size_t>(count)>*>(::qm_host::static_shared( \
          &qm_shared_key_##name, #name, sizeof(type) * static_cast<size_t>(count), alignof(type)))
#define QM_DYNAMIC_SHARED(type, name) \
  ::qm_host::SharedPtr<type> name = ::qm_host::dynamic_shared_view<type>()

template <class T>
using qm_shared_ptr = ::qm_host::SharedPtr<T>;
template <class T, class U>
inline qm_shared_ptr<T> qm_shared_cast(::qm_host::SharedPtr<U> p) {
  return ::qm_host::shared_cast<T>(p);
}
template <class T, class U, std::size_t N>
inline qm_shared_ptr<T> qm_shared_cast(::qm_host::SharedArray<U, N>& a) {
  return ::qm_host::shared_cast<T>(static_cast<::qm_host::SharedPtr<U>>(a));
}

template <class T>
using qm_cross_block_ptr = ::qm_host::CrossBlockPtr<T>;
template <class T>
inline qm_cross_block_ptr<T> qm_cross_block(T* p) {
  return ::qm_host::cross_block(p);
}

#define QM_REGISTER_KERNEL(name) \
  static const ::qm_host::KernelRegistrar<&name> qm_twin_registrar_##name(#name, false);
#define QM_REGISTER_COOPERATIVE_KERNEL(name) \
  static const ::qm_host::KernelRegistrar<&name> qm_twin_registrar_##name(#name, true);

#endif

#include "kernel_atomics.h"
#include "kernel_math.h"
#include "warp_intrinsics.h"

// The host twins run a block's threads one after another, so the values neighbouring
// threads read side by side on a GPU arrive there one thread at a time, too scattered for
// the CPU to fetch ahead. A kernel may name an address a later thread will read; this asks
// the CPU to fetch it early. Nothing on the device.
#if defined(__CUDA_ARCH__)
#define QM_HOST_PREFETCH(address) ((void)0)
#else
#define QM_HOST_PREFETCH(address) __builtin_prefetch(address)
#endif

#if !defined(__CUDA_ARCH__)
// Atomics on shared words: the executor counts them as ordered among themselves (no
// hazard between two atomics), though not with plain loads and stores of the same word.
// Only the threads of one block see its shared memory, and the executor runs them one at a
// time on one OS thread, switching only at barriers, so a plain read-modify-write is
// already indivisible here; a locked instruction would only stall the worker.
#define QM_SHARED_ATOMIC(fn, update)                                                \
  template <class T, class V>                                                       \
  inline T fn(::qm_host::SharedPtr<T> p, V v) {                                     \
    T* word = p.access(::qm_host::SharedAccess::atomic);                            \
    const T old = *word;                                                            \
    const T x = static_cast<T>(v);                                                  \
    *word = (update);                                                               \
    return old;                                                                     \
  }
QM_SHARED_ATOMIC(atomicAdd, static_cast<T>(old + x))
QM_SHARED_ATOMIC(atomicExch, x)
QM_SHARED_ATOMIC(atomicMax, old < x ? x : old)
QM_SHARED_ATOMIC(atomicMin, x < old ? x : old)
#undef QM_SHARED_ATOMIC

template <class T, class E, class D>
inline T atomicCAS(::qm_host::SharedPtr<T> p, E expected, D desired) {
  T* word = p.access(::qm_host::SharedAccess::atomic);
  const T old = *word;
  if (old == static_cast<T>(expected)) *word = static_cast<T>(desired);
  return old;
}
#endif
