// Pairwise distances from a float32 Gram matrix G = X Y^T (column-major, rows_x x rows_y),
// with the same rules as the float64 kernel (gram_distance.cu: clamped radicand, clamped
// cosine similarity, distance 1 to a zero row, exact 0 for a row against itself) and its
// tiling. Only G itself is float32: the squared norms arrive as doubles, cosine norms are
// accumulated in double here, and the expansion |x|^2 + |y|^2 - 2 x.y is formed in double,
// so the one float32 rounding left is that of the product (and of the stored result).
//
// quillmere_distance_from_gram_f32 stores float32 distances (qm_dist);
// quillmere_distance_from_gram_f32_to_f64 stores them as doubles, for the kNN and k-means
// selections, which then run over the float64 selection kernels unchanged.
#include "kernel_support.h"
#include "distance_metric.h"
#include "launch_layout.h"

// The Euclidean norm of one float32 row, accumulated in double.
__device__ __forceinline__ double qm_row_norm_f32(const float* m, u64 row, u64 rows, int cols) {
  double sum = 0.0;
  for (int c = 0; c < cols; ++c) {
    const double v = (double)m[row + (u64)c * rows];
    sum = qm_fma(v, v, sum);
  }
  return qm_sqrt(sum);
}

template <class Out, class XNorms, class YNorms>
__device__ __forceinline__ void qm_distance_from_gram_f32_body(XNorms& x_norms, YNorms& y_norms, const float* gram,
                                                               const float* x, const float* y,
                                                               const double* x_sqnorms, const double* y_sqnorms,
                                                               Out* out, int rows_x, int rows_y, int cols, int metric,
                                                               int row_offset, int self) {
  const int tile_rows = qm_gram_tile_rows(rows_x);
  const unsigned row_tiles = ((unsigned)rows_x + (unsigned)tile_rows - 1) / (unsigned)tile_rows;
  const unsigned col_tile = blockIdx.x / row_tiles;
  const int i0 = (int)(blockIdx.x - col_tile * row_tiles) * tile_rows;
  const int j0 = (int)col_tile * QM_GRAM_TILE_COLS;
  const int t = (int)threadIdx.x;
  const int lanes = tile_rows < QM_LAYOUT_THREADS ? tile_rows : QM_LAYOUT_THREADS;
  const int groups = QM_LAYOUT_THREADS / lanes;
  const int lane = t & (lanes - 1);
  const int first_col = t / lanes;
  const int tile_cols = rows_y - j0 < QM_GRAM_TILE_COLS ? rows_y - j0 : QM_GRAM_TILE_COLS;
  const bool cosine = metric == QM_METRIC_COSINE;

  if (cosine) {
    // The whole block reaches this barrier: the metric is the same for every thread.
    for (int q = t; q < tile_rows + QM_GRAM_TILE_COLS; q += QM_LAYOUT_THREADS) {
      if (q < tile_rows) {
        if (i0 + q < rows_x) x_norms[q] = qm_row_norm_f32(x, (u64)i0 + q, (u64)rows_x, cols);
      } else if (q - tile_rows < tile_cols) {
        y_norms[q - tile_rows] = qm_row_norm_f32(y, (u64)(j0 + q - tile_rows), (u64)rows_y, cols);
      }
    }
    __syncthreads();
  }

  for (int local = lane; local < tile_rows && i0 + local < rows_x; local += lanes) {
    const int i = i0 + local;
    const double x_norm = cosine ? (double)x_norms[local] : x_sqnorms[i];
    const i64 own = self ? (i64)row_offset + (i64)i : -1;
    for (int jj = first_col; jj < tile_cols; jj += groups) {
      const int j = j0 + jj;
      const u64 e = (u64)i + (u64)j * (u64)rows_x;
      // The next 16 rows' threads read the following cache line.
      QM_HOST_PREFETCH(gram + e + 16);
      if ((i64)j == own) {
        out[e] = (Out)0;
        continue;
      }
      out[e] = (Out)qm_gram_entry((double)gram[e], cosine, x_norm, cosine ? (double)y_norms[jj] : y_sqnorms[j]);
    }
  }
}

extern "C" __global__ void quillmere_distance_from_gram_f32(const float* gram, const float* x, const float* y,
                                                            const double* x_sqnorms, const double* y_sqnorms,
                                                            float* out, int rows_x, int rows_y, int cols, int metric,
                                                            int row_offset, int self) {
  QM_SHARED(double, x_norms, QM_GRAM_TILE_MAX_ROWS);
  QM_SHARED(double, y_norms, QM_GRAM_TILE_COLS);
  qm_distance_from_gram_f32_body(x_norms, y_norms, gram, x, y, x_sqnorms, y_sqnorms, out, rows_x, rows_y, cols, metric,
                                 row_offset, self);
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_distance_from_gram_f32)

extern "C" __global__ void quillmere_distance_from_gram_f32_to_f64(const float* gram, const float* x, const float* y,
                                                                   const double* x_sqnorms, const double* y_sqnorms,
                                                                   double* out, int rows_x, int rows_y, int cols,
                                                                   int metric, int row_offset, int self) {
  QM_SHARED(double, x_norms, QM_GRAM_TILE_MAX_ROWS);
  QM_SHARED(double, y_norms, QM_GRAM_TILE_COLS);
  qm_distance_from_gram_f32_body(x_norms, y_norms, gram, x, y, x_sqnorms, y_sqnorms, out, rows_x, rows_y, cols, metric,
                                 row_offset, self);
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_distance_from_gram_f32_to_f64)
