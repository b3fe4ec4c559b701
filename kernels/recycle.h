// Recycling a shorter operand over a longer one, as R recycles it, in grid-stride kernels.
// Each thread finds its first position in the short operand with one division, then moves
// by the grid's stride modulo the operand's length (computed once on the host), wrapping
// with a compare and a subtraction: no division per value.
#pragma once

#include "kernel_support.h"
#include "r_values.h"

struct QmRecycled {
  u64 j;
  u64 length;
  u64 step;

  __device__ __forceinline__ QmRecycled(u64 first, u64 length_, u64 step_) : length(length_), step(step_) {
    // 32-bit division where both fit, which is the common case and much cheaper.
    j = (first | length_) >> 32 ? first % length_ : (u64)((unsigned)first % (unsigned)length_);
  }
  __device__ __forceinline__ void advance() {
    j += step;
    if (j >= length) j -= length;
  }
};

__device__ __forceinline__ u64 qm_first_index() { return blockIdx.x * (u64)blockDim.x + threadIdx.x; }
__device__ __forceinline__ u64 qm_grid_stride() { return (u64)gridDim.x * blockDim.x; }

// R's logical values in integer storage.
#define QM_FALSE 0
#define QM_TRUE 1

// A scalar operand arrives as a double; R's NA (any NaN) becomes the integer NA, and so does
// a value outside the integer range, as as.integer() makes it (the plain conversion would be
// undefined there).
template <class T>
__device__ __forceinline__ T qm_from_double(double x) {
  return (T)x;
}
template <>
__device__ __forceinline__ int qm_from_double<int>(double x) {
  return (qm_isnan(x) || x >= 2147483648.0 || x <= -2147483649.0) ? QM_NA_INTEGER : (int)x;
}

// floor without libdevice: one rounding instruction on the device.
__device__ __forceinline__ double qm_round_down(double x) { return __builtin_floor(x); }
