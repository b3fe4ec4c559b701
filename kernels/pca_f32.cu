// Standardising the columns of a column-major float32 matrix for PCA. The statistics are
// those of a float64 matrix (pca.cu, column_partials.cu), every value widened to double
// first: means and variances of float32 data summed in float32 would lose about log2(n)
// bits. The centre and scale stay doubles; only the standardised copy is float32, the
// matrix the float32 products read.
#include "kernel_support.h"
#include "launch_layout.h"

// work = (input - center) / scale in double, stored as float32: one rounding per value.
// Blocks of 256 threads over QM_CENTER_SCALE_ROWS rows of one column.
extern "C" __global__ void quillmere_center_scale_f32(const float* input, float* work, const double* center,
                                                      const double* scale, int n, int p) {
  const unsigned per_column = ((unsigned)n + QM_CENTER_SCALE_ROWS - 1) / QM_CENTER_SCALE_ROWS;
  const unsigned j = blockIdx.x / per_column;
  if (j >= (unsigned)p) return;
  const unsigned start = (blockIdx.x - j * per_column) * QM_CENTER_SCALE_ROWS;
  const unsigned end = (unsigned)n - start < QM_CENTER_SCALE_ROWS ? (unsigned)n : start + QM_CENTER_SCALE_ROWS;
  const double c = center[j];
  const double s = scale[j];
  const u64 base = (u64)j * (u64)n;
  // Every load in flight before the first store.
  float v[QM_CENTER_SCALE_ROWS / QM_LAYOUT_THREADS];
#pragma unroll
  for (unsigned m = 0; m < QM_CENTER_SCALE_ROWS / QM_LAYOUT_THREADS; ++m) {
    const unsigned i = start + threadIdx.x + m * QM_LAYOUT_THREADS;
    v[m] = i < end ? input[base + i] : 0.0f;
  }
#pragma unroll
  for (unsigned m = 0; m < QM_CENTER_SCALE_ROWS / QM_LAYOUT_THREADS; ++m) {
    const unsigned i = start + threadIdx.x + m * QM_LAYOUT_THREADS;
    if (i < end) work[base + i] = (float)(((double)v[m] - c) / s);
  }
}
QM_REGISTER_KERNEL(quillmere_center_scale_f32)
