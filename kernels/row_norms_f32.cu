// Squared Euclidean norms of the rows of a column-major float32 matrix, accumulated and
// returned in double: the distance expansion subtracts them, so float32 norms would add
// their own rounding to every distance. One thread per row, neighbouring threads on
// neighbouring rows.
#include "kernel_support.h"

extern "C" __global__ void quillmere_row_norms_squared_f32(const float* x, double* out, int rows, int cols) {
  const u64 r = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (r >= (u64)rows) return;
  // Eight columns' loads in flight before the first is added, in column order.
  const float* value = x + r;
  const u64 stride = (u64)rows;
  double sum = 0.0;
  int c = 0;
  for (; c + 8 <= cols; c += 8) {
    float v[8];
#pragma unroll
    for (int m = 0; m < 8; ++m) v[m] = value[(u64)(c + m) * stride];
#pragma unroll
    for (int m = 0; m < 8; ++m) sum = qm_fma((double)v[m], (double)v[m], sum);
  }
  for (; c < cols; ++c) {
    const double v = (double)value[(u64)c * stride];
    sum = qm_fma(v, v, sum);
  }
  out[r] = sum;
}
QM_REGISTER_KERNEL(quillmere_row_norms_squared_f32)
