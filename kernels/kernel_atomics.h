// CUDA's atomic functions for kernels/: NVVM atomic builtins on the device; on the host,
// the atomics of the host-execution interface (host_execution.h, over GCC's __atomic
// builtins), since the blocks of a launch run there on several OS threads at once.
// Like CUDA's, these are relaxed: they order nothing but the one location they touch.
#pragma once

#if defined(__CUDA_ARCH__)

__device__ __forceinline__ int atomicAdd(int* p, int v) { return __nvvm_atom_add_gen_i(p, v); }
__device__ __forceinline__ unsigned atomicAdd(unsigned* p, unsigned v) {
  return (unsigned)__nvvm_atom_add_gen_i((int*)p, (int)v);
}
__device__ __forceinline__ u64 atomicAdd(u64* p, u64 v) {
  return (u64)__nvvm_atom_add_gen_ll((long long*)p, (long long)v);
}
__device__ __forceinline__ float atomicAdd(float* p, float v) { return __nvvm_atom_add_gen_f(p, v); }
// Native double atomics need sm_60, which is the module's target.
__device__ __forceinline__ double atomicAdd(double* p, double v) { return __nvvm_atom_add_gen_d(p, v); }

// Makes this thread's global stores visible to the whole device before its later ones.
__device__ __forceinline__ void __threadfence() { __nvvm_membar_gl(); }

__device__ __forceinline__ int atomicCAS(int* p, int expected, int desired) {
  return __nvvm_atom_cas_gen_i(p, expected, desired);
}
__device__ __forceinline__ unsigned atomicCAS(unsigned* p, unsigned expected, unsigned desired) {
  return (unsigned)__nvvm_atom_cas_gen_i((int*)p, (int)expected, (int)desired);
}
__device__ __forceinline__ u64 atomicCAS(u64* p, u64 expected, u64 desired) {
  return (u64)__nvvm_atom_cas_gen_ll((long long*)p, (long long)expected, (long long)desired);
}

__device__ __forceinline__ int atomicExch(int* p, int v) { return __nvvm_atom_xchg_gen_i(p, v); }
__device__ __forceinline__ unsigned atomicExch(unsigned* p, unsigned v) {
  return (unsigned)__nvvm_atom_xchg_gen_i((int*)p, (int)v);
}

__device__ __forceinline__ int atomicMax(int* p, int v) { return __nvvm_atom_max_gen_i(p, v); }
__device__ __forceinline__ int atomicMin(int* p, int v) { return __nvvm_atom_min_gen_i(p, v); }
__device__ __forceinline__ unsigned atomicMax(unsigned* p, unsigned v) {
  return __nvvm_atom_max_gen_ui(p, v);
}
__device__ __forceinline__ unsigned atomicMin(unsigned* p, unsigned v) {
  return __nvvm_atom_min_gen_ui(p, v);
}

__device__ __forceinline__ u64 atomicOr(u64* p, u64 v) {
  return (u64)__nvvm_atom_or_gen_ll((long long*)p, (long long)v);
}

#else  // host twins

inline int atomicAdd(int* p, int v) { return qm_host::atomic_fetch_add(p, v); }
inline unsigned atomicAdd(unsigned* p, unsigned v) { return qm_host::atomic_fetch_add(p, v); }
inline u64 atomicAdd(u64* p, u64 v) { return qm_host::atomic_fetch_add(p, v); }
inline float atomicAdd(float* p, float v) { return qm_host::atomic_fetch_add_float(p, v); }
inline double atomicAdd(double* p, double v) { return qm_host::atomic_fetch_add_float(p, v); }

inline void __threadfence() { qm_host::thread_fence(); }

inline int atomicCAS(int* p, int e, int d) { return qm_host::atomic_compare_swap(p, e, d); }
inline unsigned atomicCAS(unsigned* p, unsigned e, unsigned d) { return qm_host::atomic_compare_swap(p, e, d); }
inline u64 atomicCAS(u64* p, u64 e, u64 d) { return qm_host::atomic_compare_swap(p, e, d); }

inline int atomicExch(int* p, int v) { return qm_host::atomic_exchange(p, v); }
inline unsigned atomicExch(unsigned* p, unsigned v) { return qm_host::atomic_exchange(p, v); }

inline int atomicMax(int* p, int v) {
  return qm_host::atomic_update_if(p, v, [](int old, int x) { return old >= x; });
}
inline int atomicMin(int* p, int v) {
  return qm_host::atomic_update_if(p, v, [](int old, int x) { return old <= x; });
}
inline unsigned atomicMax(unsigned* p, unsigned v) {
  return qm_host::atomic_update_if(p, v, [](unsigned old, unsigned x) { return old >= x; });
}
inline unsigned atomicMin(unsigned* p, unsigned v) {
  return qm_host::atomic_update_if(p, v, [](unsigned old, unsigned x) { return old <= x; });
}

inline u64 atomicOr(u64* p, u64 v) { return qm_host::atomic_fetch_or(p, v); }

#endif
