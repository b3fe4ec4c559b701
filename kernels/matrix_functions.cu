// Column statistics with R's missing-value rules, the finishing step of cov() and cor(), and
// the block copy behind cbind() and rbind(). Matrices are column-major.
#include "kernel_support.h"
#include "r_values.h"

#define QM_COLUMN_THREADS 256

// One block of 256 threads per column j; thread t reads rows t, t + 256, ... so neighbouring
// threads read neighbouring values, then the block adds its partial sums in a tree.
//  mode 0: out[j] = the mean of the column's values that are not NaN (NA included), as
//          colMeans(na.rm = TRUE); counts[j] = how many there are.
//  mode 1: d = x - center[j] (center may be null: 0); out[j] = sqrt(sum(d^2) / max(1, m - 1))
//          over the m deviations that are not NaN, as scale() computes a column's scale.
extern "C" __global__ void quillmere_column_moments_f64(const double* input, const double* center, double* out,
                                                        int* counts, int n, int p, int mode) {
  QM_SHARED(double, partial_sums, QM_COLUMN_THREADS);
  QM_SHARED(int, partial_counts, QM_COLUMN_THREADS);
  const int j = (int)blockIdx.x;
  if (j >= p) return;  // the whole block leaves together, before any barrier
  const int t = (int)threadIdx.x;
  const double* column = input + (u64)j * (u64)n;
  const double mid = center ? center[j] : 0.0;
  double sum = 0.0;
  int count = 0;
  for (int i = t; i < n; i += QM_COLUMN_THREADS) {
    const double d = mode == 0 ? column[i] : column[i] - mid;
    if (qm_isnan(d)) continue;
    sum = mode == 0 ? sum + d : qm_fma(d, d, sum);
    ++count;
  }
  partial_sums[t] = sum;
  partial_counts[t] = count;
  __syncthreads();
  for (int step = QM_COLUMN_THREADS / 2; step > 0; step /= 2) {
    if (t < step) {
      partial_sums[t] = partial_sums[t] + partial_sums[t + step];
      partial_counts[t] = partial_counts[t] + partial_counts[t + step];
    }
    __syncthreads();
  }
  if (t != 0) return;
  const double total = partial_sums[0];
  const int m = partial_counts[0];
  if (mode == 0) {
    out[j] = total / (double)m;
  } else {
    out[j] = qm_sqrt(total / (double)(m > 1 ? m - 1 : 1));
  }
  if (counts) counts[j] = m;
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_column_moments_f64)

// cov() or cor() of an n x p matrix from the cross products of its centred columns
// (gram, p x p), with base R's default use = "everything": an entry whose row or column
// holds a missing value is NA. Correlations are clamped to [-1, 1], the diagonal is 1 (even
// for a column with missing values, as in base R), and
// a pair with a zero standard deviation is NA. column_flags[j] is 0 for a column with missing
// values, 1 for a complete one and 2 for a complete one with zero standard deviation, from
// which the host tells whether R would warn. One block per output column j.
extern "C" __global__ void quillmere_covariance_finish_f64(const double* gram, const int* counts, double* out,
                                                           int* column_flags, int n, int p, int correlation) {
  const int j = (int)blockIdx.x;
  if (j >= p) return;
  const int t = (int)threadIdx.x;
  const double divisor = (double)(n - 1);
  const bool missing_j = counts[j] < n;
  const double sd_j = qm_sqrt(gram[(u64)j * (u64)p + (u64)j] / divisor);
  if (t == 0) column_flags[j] = missing_j ? 0 : (sd_j == 0.0 ? 2 : 1);
  for (int i = t; i < p; i += (int)blockDim.x) {
    const u64 at = (u64)j * (u64)p + (u64)i;
    const bool missing = missing_j || counts[i] < n;
    double value = gram[at] / divisor;
    if (correlation && i == j) {
      value = 1.0;
    } else if (missing) {
      value = qm_na_real();
    } else if (correlation) {
      const double sd_i = qm_sqrt(gram[(u64)i * (u64)p + (u64)i] / divisor);
      if (sd_i == 0.0 || sd_j == 0.0) {
        value = qm_na_real();
      } else {
        value = value / (sd_i * sd_j);
        value = value >= 1.0 ? 1.0 : (value <= -1.0 ? -1.0 : value);
      }
    }
    out[at] = value;
  }
}
QM_REGISTER_KERNEL(quillmere_covariance_finish_f64)

// Copies a rows x cols block into a column-major target with target_rows rows, its first
// value at (row_offset, col_offset). Block (x, y) takes rows x * QM_COPY_CHUNK_ROWS ..
// of columns y, y + gridDim.y, ...: a tall column spreads over many blocks, and each thread
// has QM_COPY_UNROLL loads in flight before it stores. Values move as 8- or 4-byte words,
// so one kernel serves each size.
#define QM_COPY_UNROLL 4
#define QM_COPY_CHUNK_ROWS (256 * QM_COPY_UNROLL)
#define QM_COPY_BLOCK_KERNEL(name, T)                                                                  \
  extern "C" __global__ void name(const T* source, T* target, int rows, int cols, int target_rows,    \
                                  int row_offset, int col_offset) {                                    \
    const u64 first = (u64)blockIdx.x * (u64)(blockDim.x * QM_COPY_UNROLL) + threadIdx.x;              \
    for (u64 c = blockIdx.y; c < (u64)cols; c += gridDim.y) {                                          \
      const T* from = source + c * (u64)rows;                                                          \
      T* to = target + (c + (u64)col_offset) * (u64)target_rows + (u64)row_offset;                     \
      T v[QM_COPY_UNROLL];                                                                             \
      _Pragma("unroll") for (int k = 0; k < QM_COPY_UNROLL; ++k) {                                     \
        const u64 r = first + (u64)k * blockDim.x;                                                     \
        if (r < (u64)rows) v[k] = from[r];                                                             \
      }                                                                                                \
      _Pragma("unroll") for (int k = 0; k < QM_COPY_UNROLL; ++k) {                                     \
        const u64 r = first + (u64)k * blockDim.x;                                                     \
        if (r < (u64)rows) to[r] = v[k];                                                               \
      }                                                                                                \
    }                                                                                                  \
  }                                                                                                    \
  QM_REGISTER_KERNEL(name)

QM_COPY_BLOCK_KERNEL(quillmere_copy_block_b64, u64)
QM_COPY_BLOCK_KERNEL(quillmere_copy_block_b32, unsigned)

#undef QM_COPY_BLOCK_KERNEL
