// Sums and means over a set of dimensions, one thread per output value. Floating sums
// accumulate in double and keep the first NaN's bits (R's NA stays NA). Integer sums
// accumulate in 64 bits: an NA in the summed values, or a sum outside the int range, gives
// NA, as sum() does for integers; an integer mean truncates toward zero, as
// as.integer(mean(x)) does.
#include "kernel_support.h"
#include "kernel_params.h"
#include "r_values.h"

// Offset of the first input value of output o, the strides of the reduced dimensions and
// the number of values summed.
struct QmReduceWalk {
  i64 base;
  int reduced_count;
  i64 reduced_extent[QM_MAX_DIMS];
  i64 reduced_stride[QM_MAX_DIMS];
  i64 values;
};

__device__ __forceinline__ QmReduceWalk qm_reduce_walk(const ReduceParams& p, u64 o) {
  i64 stride[QM_MAX_DIMS];
  i64 s = 1;
  for (int d = 0; d < p.ndim; ++d) {
    stride[d] = s;
    s *= p.input_extents[d];
  }
  QmReduceWalk walk;
  walk.base = 0;
  u64 rest = o;
  for (int k = 0; k < p.output_ndim; ++k) {
    const u64 extent = (u64)p.output_extents[k];
    const u64 coordinate = rest % extent;
    rest /= extent;
    if (p.output_source[k] >= 0) walk.base += (i64)coordinate * stride[p.output_source[k]];
  }
  walk.reduced_count = 0;
  walk.values = 1;
  for (int d = 0; d < p.ndim; ++d) {
    if (!p.reduced[d]) continue;
    walk.reduced_extent[walk.reduced_count] = p.input_extents[d];
    walk.reduced_stride[walk.reduced_count] = stride[d];
    walk.values *= p.input_extents[d];
    ++walk.reduced_count;
  }
  return walk;
}

__device__ __forceinline__ i64 qm_reduce_offset(const QmReduceWalk& walk, i64 j) {
  i64 offset = walk.base;
  for (int r = 0; r < walk.reduced_count; ++r) {
    offset += (j % walk.reduced_extent[r]) * walk.reduced_stride[r];
    j /= walk.reduced_extent[r];
  }
  return offset;
}

template <class T>
__device__ __forceinline__ void qm_reduce_float(const T* input, T* output, const ReduceParams& p, u64 o) {
  const QmReduceWalk walk = qm_reduce_walk(p, o);
  double sum = 0.0;
  bool missing = false;
  T first_nan = (T)0;
  for (i64 j = 0; j < walk.values; ++j) {
    const T x = input[qm_reduce_offset(walk, j)];
    if (qm_isnan(x)) {
      if (!missing) first_nan = x;
      missing = true;
    } else {
      sum += (double)x;
    }
  }
  if (missing) {
    output[o] = first_nan;
  } else {
    output[o] = (T)(p.mean ? sum / (double)walk.values : sum);
  }
}

extern "C" __global__ void quillmere_reduce_f64(const double* input, double* output, ReduceParams p, u64 n) {
  const u64 o = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (o >= n) return;
  qm_reduce_float(input, output, p, o);
}
QM_REGISTER_KERNEL(quillmere_reduce_f64)

extern "C" __global__ void quillmere_reduce_f32(const float* input, float* output, ReduceParams p, u64 n) {
  const u64 o = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (o >= n) return;
  qm_reduce_float(input, output, p, o);
}
QM_REGISTER_KERNEL(quillmere_reduce_f32)

extern "C" __global__ void quillmere_reduce_i32(const int* input, int* output, ReduceParams p, u64 n) {
  const u64 o = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (o >= n) return;
  const QmReduceWalk walk = qm_reduce_walk(p, o);
  i64 sum = 0;
  for (i64 j = 0; j < walk.values; ++j) {
    const int x = input[qm_reduce_offset(walk, j)];
    if (x == QM_NA_INTEGER) {
      output[o] = QM_NA_INTEGER;
      return;
    }
    sum += x;  // at most 2^31 values of magnitude below 2^31: no 64-bit overflow
  }
  if (p.mean) {
    output[o] = (int)(sum / walk.values);  // C division truncates toward zero
  } else {
    output[o] = (sum > 2147483647LL || sum < -2147483647LL) ? QM_NA_INTEGER : (int)sum;
  }
}
QM_REGISTER_KERNEL(quillmere_reduce_i32)
