// Squared Euclidean norms of the rows of a column-major double matrix, and rows scaled to
// unit length. One thread per row. Squares accumulate through qm_fma: one rounding per
// term, and one instruction per term on a GPU.
#include "kernel_support.h"

extern "C" __global__ void quillmere_row_norms_squared_f64(const double* x, double* out, int rows, int cols) {
  const u64 r = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (r >= (u64)rows) return;
  // Eight columns' loads in flight before the first is added, in column order.
  const double* value = x + r;
  const u64 stride = (u64)rows;
  double sum = 0.0;
  int c = 0;
  for (; c + 8 <= cols; c += 8) {
    double v[8];
#pragma unroll
    for (int m = 0; m < 8; ++m) v[m] = value[(u64)(c + m) * stride];
#pragma unroll
    for (int m = 0; m < 8; ++m) sum = qm_fma(v[m], v[m], sum);
  }
  for (; c < cols; ++c) {
    const double v = value[(u64)c * stride];
    sum = qm_fma(v, v, sum);
  }
  out[r] = sum;
}
QM_REGISTER_KERNEL(quillmere_row_norms_squared_f64)

// The norm is taken relative to the row's largest magnitude, as BLAS dnrm2 does, so a row
// of values near 1e200 (whose squares overflow) or near 1e-200 (whose squares vanish)
// still comes out with unit length. A row of zeros stays zeros, as there is no direction
// to scale it to. A row holding NaN or an infinity gets NaN wherever the division is
// undefined, as R's x / sqrt(sum(x^2)) would.
extern "C" __global__ void quillmere_normalize_rows_f64(const double* x, double* out, int rows, int cols) {
  const u64 r = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (r >= (u64)rows) return;
  const u64 stride = (u64)rows;
  double scale = 0.0;
  bool finite = true;
  for (int c = 0; c < cols; ++c) {
    const double v = x[r + (u64)c * stride];
    if (!qm_isfinite(v)) finite = false;
    const double a = qm_fabs(v);
    if (a > scale) scale = a;
  }
  if (!finite) {
    // Matches the unscaled formula: any NaN or infinity makes the norm NaN or infinite.
    double sum = 0.0;
    for (int c = 0; c < cols; ++c) {
      const double v = x[r + (u64)c * stride];
      sum = qm_fma(v, v, sum);
    }
    const double norm = qm_sqrt(sum);
    for (int c = 0; c < cols; ++c) out[r + (u64)c * stride] = x[r + (u64)c * stride] / norm;
    return;
  }
  if (scale == 0.0) {
    for (int c = 0; c < cols; ++c) out[r + (u64)c * stride] = 0.0;
    return;
  }
  double sum = 0.0;
  for (int c = 0; c < cols; ++c) {
    const double v = x[r + (u64)c * stride] / scale;
    sum = qm_fma(v, v, sum);
  }
  // Dividing the scaled values keeps every intermediate within range, even when the norm
  // itself would pass the largest double.
  const double scaled_norm = qm_sqrt(sum);
  for (int c = 0; c < cols; ++c) out[r + (u64)c * stride] = (x[r + (u64)c * stride] / scale) / scaled_norm;
}
QM_REGISTER_KERNEL(quillmere_normalize_rows_f64)
