// Standardising the columns of a column-major n x p matrix for PCA, as R's scale() does.
//
// quillmere_column_stats_f64 writes the centre (the mean, or 0) and the scale (the
// standard deviation about the centre with the n - 1 divisor, or 1). About a centre of 0
// that is the root mean square with the n - 1 divisor, as scale(x, center = FALSE)
// computes it; n - 1 also matches the sqrt(n - 1) PCA divides the singular values by, so
// sdev agrees with prcomp. Each column goes to qm_column_lanes(n) threads of a block
// (launch_layout.h) that read it side by side and add their parts in shared memory, in a
// fixed order, so a column's statistics do not depend on scheduling.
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

// The sum of v over the `lanes` threads of one column (slot) of the block, handed to all
// of them. Every thread of the block must call it (it waits at barriers). At most 16
// threads per column first add strided parts, then one adds those 16: a fixed order.
__device__ __forceinline__ double qm_column_sum(qm_shared_ptr<double> partial, qm_shared_ptr<double> total, double v,
                                                int lanes, int lane, int slot) {
  const int t = slot * lanes + lane;
  partial[t] = v;
  __syncthreads();
  const int width = lanes < 16 ? lanes : 16;
  if (lane < width) {
    double s = partial[t];
    for (int m = lane + width; m < lanes; m += width) s += partial[slot * lanes + m];
    partial[t] = s;
  }
  __syncthreads();
  if (lane == 0) {
    double s = partial[t];
    for (int m = 1; m < width; ++m) s += partial[t + m];
    total[slot] = s;
  }
  __syncthreads();
  return total[slot];
}

extern "C" __global__ void quillmere_column_stats_f64(const double* input, double* center, double* scale, int n,
                                                      int p, int center_flag, int scale_flag) {
  QM_SHARED(double, partial, QM_LAYOUT_THREADS);
  QM_SHARED(double, total, QM_LAYOUT_THREADS);
  QM_SHARED(int, varies, QM_LAYOUT_THREADS);
  const int lanes = qm_column_lanes(n);
  const int lane = (int)threadIdx.x & (lanes - 1);
  const int slot = (int)threadIdx.x / lanes;
  const u64 j = (u64)blockIdx.x * (u64)(QM_LAYOUT_THREADS / lanes) + (u64)slot;
  // Threads past the last column still reach every barrier, with nothing to add.
  const bool active = j < (u64)p;
  const double* column = input + (active ? j : 0) * (u64)n;
  const int rows = active ? n : 0;

  double mid = 0.0;
  if (center_flag) {
    if (lane == 0) varies[slot] = 0;
    __syncthreads();
    const double first = rows > 0 ? column[0] : 0.0;
    bool constant = true;
    double sum = 0.0;
    for (int i = lane; i < rows; i += lanes) {
      sum += column[i];
      constant = constant && column[i] == first;
    }
    if (!constant) atomicExch(&varies[slot], 1);
    mid = qm_column_sum(partial, total, sum, lanes, lane, slot) / (double)n;
    const bool refine = varies[slot] != 0 && qm_isfinite(mid);
    if (varies[slot] == 0) mid = first;
    double residual = 0.0;
    if (refine) {
      for (int i = lane; i < rows; i += lanes) residual += column[i] - mid;
    }
    residual = qm_column_sum(partial, total, residual, lanes, lane, slot);
    if (refine) mid += residual / (double)n;
  }

  double spread = 1.0;
  if (scale_flag) {
    double squares = 0.0;
    for (int i = lane; i < rows; i += lanes) {
      const double d = column[i] - mid;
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
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_column_stats_f64)

extern "C" __global__ void quillmere_center_scale_f64(const double* input, double* work, const double* center,
                                                      const double* scale, int n, int p) {
  const unsigned per_column = ((unsigned)n + QM_CENTER_SCALE_ROWS - 1) / QM_CENTER_SCALE_ROWS;
  const unsigned j = blockIdx.x / per_column;
  if (j >= (unsigned)p) return;
  const unsigned start = (blockIdx.x - j * per_column) * QM_CENTER_SCALE_ROWS;
  const unsigned end = (unsigned)n - start < QM_CENTER_SCALE_ROWS ? (unsigned)n : start + QM_CENTER_SCALE_ROWS;
  const double c = center[j];
  const double s = scale[j];
  const u64 base = (u64)j * (u64)n;
  for (unsigned i = start + threadIdx.x; i < end; i += blockDim.x) work[base + i] = (input[base + i] - c) / s;
}
QM_REGISTER_KERNEL(quillmere_center_scale_f64)
