// Standardising the columns of a column-major float32 matrix for PCA. The statistics are
// those of quillmere_column_stats_f64 (pca.cu), with the same layout and fixed order of
// addition, but every value is widened to double first: means and variances of float32
// data summed in float32 would lose about log2(n) bits. The centre and scale stay doubles;
// only the standardised copy is float32, the matrix the float32 products read.
#include "kernel_support.h"
#include "launch_layout.h"

extern "C" __global__ void quillmere_column_stats_f32(const float* input, double* center, double* scale, int n, int p,
                                                      int center_flag, int scale_flag) {
  QM_SHARED(double, partial, QM_LAYOUT_THREADS);
  QM_SHARED(double, total, QM_LAYOUT_THREADS);
  QM_SHARED(int, varies, QM_LAYOUT_THREADS);
  const int lanes = qm_column_lanes(n);
  const int lane = (int)threadIdx.x & (lanes - 1);
  const int slot = (int)threadIdx.x / lanes;
  const u64 j = (u64)blockIdx.x * (u64)(QM_LAYOUT_THREADS / lanes) + (u64)slot;
  // Threads past the last column still reach every barrier, with nothing to add.
  const bool active = j < (u64)p;
  const float* column = input + (active ? j : 0) * (u64)n;
  const int rows = active ? n : 0;

  double mid = 0.0;
  if (center_flag) {
    if (lane == 0) varies[slot] = 0;
    __syncthreads();
    const double first = rows > 0 ? (double)column[0] : 0.0;
    bool constant = true;
    double sum = 0.0;
    for (int i = lane; i < rows; i += lanes) {
      const double v = (double)column[i];
      sum += v;
      constant = constant && v == first;
    }
    if (!constant) atomicExch(&varies[slot], 1);
    mid = qm_column_sum(partial, total, sum, lanes, lane, slot) / (double)n;
    const bool refine = varies[slot] != 0 && qm_isfinite(mid);
    if (varies[slot] == 0) mid = first;
    double residual = 0.0;
    if (refine) {
      for (int i = lane; i < rows; i += lanes) residual += (double)column[i] - mid;
    }
    residual = qm_column_sum(partial, total, residual, lanes, lane, slot);
    if (refine) mid += residual / (double)n;
  }

  double spread = 1.0;
  if (scale_flag) {
    double squares = 0.0;
    for (int i = lane; i < rows; i += lanes) {
      const double d = (double)column[i] - mid;
      squares = qm_fma(d, d, squares);
    }
    squares = qm_column_sum(partial, total, squares, lanes, lane, slot);
    spread = qm_sqrt(squares / (double)(n - 1));
  }
  if (active && lane == 0) {
    center[j] = mid;
    scale[j] = spread;
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_column_stats_f32)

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
  for (unsigned i = start + threadIdx.x; i < end; i += blockDim.x) {
    work[base + i] = (float)(((double)input[base + i] - c) / s);
  }
}
QM_REGISTER_KERNEL(quillmere_center_scale_f32)
