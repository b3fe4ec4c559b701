// CUDA's atomic functions for kernels/: NVVM atomic builtins on the device, GCC __atomic
// builtins on the host, where the blocks of a launch run on several OS threads at once.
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

#else  // host twins

namespace qsim_atomics {

template <class T>
inline T fetch_add(T* p, T v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }

// GCC has no fetch_add for floating point; a compare-exchange loop on the value does it.
template <class T>
inline T fetch_add_float(T* p, T v) {
  T old;
  __atomic_load(p, &old, __ATOMIC_RELAXED);
  T desired;
  do {
    desired = old + v;
  } while (!__atomic_compare_exchange(p, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return old;
}

template <class T>
inline T compare_swap(T* p, T expected, T desired) {
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return expected;  // the value seen, whether or not the swap happened
}

template <class T, class Keep>
inline T update_if(T* p, T v, Keep keep_old) {
  T old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!keep_old(old, v) &&
         !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}

}  // namespace qsim_atomics

inline int atomicAdd(int* p, int v) { return qsim_atomics::fetch_add(p, v); }
inline unsigned atomicAdd(unsigned* p, unsigned v) { return qsim_atomics::fetch_add(p, v); }
inline u64 atomicAdd(u64* p, u64 v) { return qsim_atomics::fetch_add(p, v); }
inline float atomicAdd(float* p, float v) { return qsim_atomics::fetch_add_float(p, v); }
inline double atomicAdd(double* p, double v) { return qsim_atomics::fetch_add_float(p, v); }

inline int atomicCAS(int* p, int e, int d) { return qsim_atomics::compare_swap(p, e, d); }
inline unsigned atomicCAS(unsigned* p, unsigned e, unsigned d) { return qsim_atomics::compare_swap(p, e, d); }
inline u64 atomicCAS(u64* p, u64 e, u64 d) { return qsim_atomics::compare_swap(p, e, d); }

inline int atomicExch(int* p, int v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }
inline unsigned atomicExch(unsigned* p, unsigned v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }

inline int atomicMax(int* p, int v) {
  return qsim_atomics::update_if(p, v, [](int old, int x) { return old >= x; });
}
inline int atomicMin(int* p, int v) {
  return qsim_atomics::update_if(p, v, [](int old, int x) { return old <= x; });
}
inline unsigned atomicMax(unsigned* p, unsigned v) {
  return qsim_atomics::update_if(p, v, [](unsigned old, unsigned x) { return old >= x; });
}
inline unsigned atomicMin(unsigned* p, unsigned v) {
  return qsim_atomics::update_if(p, v, [](unsigned old, unsigned x) { return old <= x; });
}

#endif
