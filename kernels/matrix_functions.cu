// Column statistics with R's missing-value rules, the finishing step of cov() and cor(), and
// the block copy behind cbind() and rbind(). Matrices are column-major.
#include "kernel_support.h"
#include "r_values.h"

// Column statistics with R's missing-value rules from the column sums of
// column_partials.cu (sums and counts over the values that are not NaN), one thread per
// column j:
//  mode 0: out[j] = sums[j] / counts[j], the mean of the values present, as
//          colMeans(na.rm = TRUE);
//  mode 1: sums[j] holds the squared deviations present: out[j] = sqrt(sums[j] /
//          max(1, m - 1)) over their count m, as scale() computes a column's scale.
// counts_out[j] (when not null) is the count m.
extern "C" __global__ void quillmere_column_moments_f64(const double* sums, const double* counts, double* out,
                                                        int* counts_out, int p, int mode) {
  const u64 j = (u64)blockIdx.x * (u64)blockDim.x + (u64)threadIdx.x;
  if (j >= (u64)p) return;
  const double m = counts[j];
  out[j] = mode == 0 ? sums[j] / m : qm_sqrt(sums[j] / (m > 1.0 ? m - 1.0 : 1.0));
  if (counts_out) counts_out[j] = (int)m;
}
QM_REGISTER_KERNEL(quillmere_column_moments_f64)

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
      _Pragma("GCC unroll 4") for (int k = 0; k < QM_COPY_UNROLL; ++k) {                               \
        const u64 r = first + (u64)k * blockDim.x;                                                     \
        if (r < (u64)rows) v[k] = from[r];                                                             \
      }                                                                                                \
      _Pragma("GCC unroll 4") for (int k = 0; k < QM_COPY_UNROLL; ++k) {                               \
        const u64 r = first + (u64)k * blockDim.x;                                                     \
        if (r < (u64)rows) to[r] = v[k];                                                               \
      }                                                                                                \
    }                                                                                                  \
  }                                                                                                    \
  QM_REGISTER_KERNEL(name)

QM_COPY_BLOCK_KERNEL(quillmere_copy_block_b64, u64)
QM_COPY_BLOCK_KERNEL(quillmere_copy_block_b32, unsigned)

#undef QM_COPY_BLOCK_KERNEL
