// Squared Euclidean norms of the rows of a column-major float32 matrix, accumulated and
// returned in double: the distance expansion subtracts them, so float32 norms would add
// their own rounding to every distance. One thread per row, neighbouring threads on
// neighbouring rows.
#include "kernel_support.h"

extern "C" __global__ void quillmere_row_norms_squared_f32(const float* x, double* out, int rows, int cols) {
  const u64 r = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (r >= (u64)rows) return;
  double sum = 0.0;
  for (int c = 0; c < cols; ++c) {
    const double v = (double)x[r + (u64)c * (u64)rows];
    sum = qm_fma(v, v, sum);
  }
  out[r] = sum;
}
QM_REGISTER_KERNEL(quillmere_row_norms_squared_f32)
