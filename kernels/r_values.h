// R's missing values as kernels see them. R marks a missing double with one particular NaN
// (low word 1954) and a missing integer with the most negative int. GPUs return a canonical
// NaN from arithmetic on NaN operands, so kernels that must keep R's NA apart from NaN
// carry the operand's bits through themselves.
#pragma once

#define QM_NA_INTEGER (-2147483647 - 1)

__device__ __forceinline__ double qm_na_real() { return __builtin_bit_cast(double, 0x7FF00000000007A2ULL); }

// Truncation toward zero, as as.integer() does; NaN, infinities and values whose truncation
// falls outside [-2^31 + 1, 2^31 - 1] become NA.
template <class T>
__device__ __forceinline__ int qm_to_r_integer(T x) {
  if (!(x > (T)-2147483648.0 && x < (T)2147483648.0)) return QM_NA_INTEGER;
  return (int)x;
}
