// The reading rounds of the streaming reductions (reduce.cu, summary_reduce.cu, margins.cu,
// margin_extremes.cu). A GPU keeps its memory busy only with enough bytes in flight: about
// bandwidth x latency, 1.5 TB/s x 600 ns = 900 KB on an A100. A thread that adds each value
// before it loads the next keeps one load in flight, so these kernels read in rounds: a
// thread issues QM_ROUND_BYTES of independent loads (4 doubles, or 8 floats or integers, so
// that 4-byte types keep as many bytes in flight as 8-byte ones), and only then takes the
// values, one after another in the order a one-at-a-time walk would, so every sum rounds
// exactly as before. Neighbouring threads still read neighbouring addresses in each load.
#pragma once

#define QM_ROUND_BYTES 32

// Values of type T in one round.
template <class T>
constexpr int qm_round_values() {
  return QM_ROUND_BYTES / (int)sizeof(T);
}

// Called on each value of a round once all its loads are written: the compiler would
// otherwise move each load down to the branch that first needs it, after the previous
// value's branches, and the round would again keep one load in flight. An empty asm that
// takes the value holds every load of the round ahead of the first branch; it emits no
// instruction, so nothing waits for the value here.
#if defined(__CUDA_ARCH__)
__device__ __forceinline__ void qm_round_hold(double& x) { asm volatile("" : "+d"(x)); }
__device__ __forceinline__ void qm_round_hold(float& x) { asm volatile("" : "+f"(x)); }
__device__ __forceinline__ void qm_round_hold(int& x) { asm volatile("" : "+r"(x)); }
#else
template <class T>
inline void qm_round_hold(T&) {}
#endif
