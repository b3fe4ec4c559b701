// Standardising the columns of a column-major n x p matrix for PCA, as R's scale() does.
//
// quillmere_column_stats_f64 writes the centre (the mean, or 0) and the scale (the
// standard deviation about the centre with the n - 1 divisor, or 1). About a centre of 0
// that is the root mean square with the n - 1 divisor, as scale(x, center = FALSE)
// computes it; n - 1 also matches the sqrt(n - 1) PCA divides the singular values by, so
// sdev agrees with prcomp. The sums behind them are column_partials.cu's, added in an order
// fixed by the shape, so a column's statistics do not depend on scheduling.
//
// The mean is refined with a second pass, as R's mean() does, and a column whose values
// are all equal gets that value as its mean: a naive sum / n of a constant like 0.1 is off
// in the last bit, which would make a constant column look barely variable instead of
// constant.
//
// The squared deviations accumulate through qm_fma (one rounding per term).
//
// quillmere_center_scale_f64: work = (input - center) / scale, blocks of 256 threads over
// QM_CENTER_SCALE_ROWS rows of one column, so no thread divides its index by n.
#include "kernel_support.h"
#include "launch_layout.h"

// The statistics come from column sums (column_partials.cu), one thread per column here:
//  step 0: center[j] = the mean, sums[j] / n, or the column's first value when no part
//          marked the column as varying;
//  step 1: sums[j] holds the deviations from that centre: a varying column with a finite
//          mean adds their mean (the refinement);
//  step 2: sums[j] holds the squared deviations: scale[j] = sqrt(sums[j] / (n - 1)).
template <class T>
__device__ __forceinline__ void qm_column_stats(const T* input, const double* sums, const int* varies, double* center,
                                                double* scale, int n, int p, int step) {
  const u64 j = (u64)blockIdx.x * (u64)blockDim.x + (u64)threadIdx.x;
  if (j >= (u64)p) return;
  if (step == 0) {
    center[j] = varies[j] != 0 ? sums[j] / (double)n : (double)input[j * (u64)n];
  } else if (step == 1) {
    const double mid = center[j];
    if (varies[j] != 0 && qm_isfinite(mid)) center[j] = mid + sums[j] / (double)n;
  } else {
    scale[j] = qm_sqrt(sums[j] / (double)(n - 1));
  }
}

// A float32 matrix's statistics are doubles too (pca_f32.cu).
#define QM_COLUMN_STATS_KERNEL(name, T)                                                                      \
  extern "C" __global__ void name(const T* input, const double* sums, const int* varies, double* center,     \
                                  double* scale, int n, int p, int step) {                                   \
    qm_column_stats(input, sums, varies, center, scale, n, p, step);                                         \
  }                                                                                                          \
  QM_REGISTER_KERNEL(name)

QM_COLUMN_STATS_KERNEL(quillmere_column_stats_f64, double)
QM_COLUMN_STATS_KERNEL(quillmere_column_stats_f32, float)

#undef QM_COLUMN_STATS_KERNEL

// A float32 matrix is standardised in double and stored as float32: one rounding a value
// (pca_f32.cu).
template <class T>
__device__ __forceinline__ void qm_center_scale(const T* input, T* work, const double* center, const double* scale,
                                                int n, int p) {
  const unsigned per_column = ((unsigned)n + QM_CENTER_SCALE_ROWS - 1) / QM_CENTER_SCALE_ROWS;
  const unsigned j = blockIdx.x / per_column;
  if (j >= (unsigned)p) return;
  const unsigned start = (blockIdx.x - j * per_column) * QM_CENTER_SCALE_ROWS;
  const unsigned end = (unsigned)n - start < QM_CENTER_SCALE_ROWS ? (unsigned)n : start + QM_CENTER_SCALE_ROWS;
  const double c = center[j];
  const double s = scale[j];
  const u64 base = (u64)j * (u64)n;
  // Every load in flight before the first store.
  T v[QM_CENTER_SCALE_ROWS / QM_LAYOUT_THREADS];
#pragma unroll
  for (unsigned m = 0; m < QM_CENTER_SCALE_ROWS / QM_LAYOUT_THREADS; ++m) {
    const unsigned i = start + threadIdx.x + m * QM_LAYOUT_THREADS;
    v[m] = i < end ? input[base + i] : T(0);
  }
#pragma unroll
  for (unsigned m = 0; m < QM_CENTER_SCALE_ROWS / QM_LAYOUT_THREADS; ++m) {
    const unsigned i = start + threadIdx.x + m * QM_LAYOUT_THREADS;
    if (i < end) work[base + i] = (T)(((double)v[m] - c) / s);
  }
}

extern "C" __global__ void quillmere_center_scale_f64(const double* input, double* work, const double* center,
                                                      const double* scale, int n, int p) {
  qm_center_scale(input, work, center, scale, n, p);
}
QM_REGISTER_KERNEL(quillmere_center_scale_f64)
