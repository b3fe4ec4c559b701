// Pairwise distances from the Gram matrix G = X Y^T (column-major, rows_x x rows_y).
//  - Euclidean: sqrt(|x|^2 + |y|^2 - 2 x.y). Rounding can push the radicand of two close
//    rows slightly below zero; it is clamped at zero rather than becoming NaN.
//  - Cosine: 1 - x.y / (|x| |y|), with the similarity clamped to [-1, 1] so the distance
//    stays within [0, 2]. A row of zero norm has no direction: its distance to any other
//    row is 1 (neither alike nor opposite) rather than NaN.
//  - With self = 1, row i of X is row row_offset + i of Y: that pair is a row against
//    itself and gets exactly 0 under either metric, not the rounding residue of the
//    expansion, so a row's own entry is never beaten by its rounding noise.
//
// A block covers a tile of qm_gram_tile_rows(rows_x) rows and QM_GRAM_TILE_COLS columns
// (launch_layout.h); neighbouring threads take neighbouring rows, so G and the output are
// read and written in order. Under cosine the tile's row norms of X and Y are computed
// once, into shared memory, instead of once per entry.
#include "kernel_support.h"
#include "distance_metric.h"
#include "launch_layout.h"

// The Euclidean norm of one row, its squares accumulated through qm_fma.
__device__ __forceinline__ double qm_row_norm(const double* m, u64 row, u64 rows, int cols) {
  double sum = 0.0;
  for (int c = 0; c < cols; ++c) {
    const double v = m[row + (u64)c * rows];
    sum = qm_fma(v, v, sum);
  }
  return qm_sqrt(sum);
}

// One output entry (i, j), e = i + j * rows_x.
__device__ __forceinline__ double qm_gram_entry(double g, bool cosine, double x_norm, double y_norm) {
  if (cosine) {
    if (x_norm == 0.0 || y_norm == 0.0) return 1.0;
    double similarity = g / (x_norm * y_norm);
    if (similarity > 1.0) similarity = 1.0;
    if (similarity < -1.0) similarity = -1.0;
    return 1.0 - similarity;
  }
  // Here the norms are squared.
  double radicand = x_norm + y_norm - 2.0 * g;
  if (radicand < 0.0) radicand = 0.0;
  return qm_sqrt(radicand);
}

extern "C" __global__ void quillmere_distance_from_gram_f64(const double* gram, const double* x, const double* y,
                                                            const double* x_sqnorms, const double* y_sqnorms,
                                                            double* out, int rows_x, int rows_y, int cols,
                                                            int metric, int row_offset, int self) {
  QM_SHARED(double, x_norms, QM_GRAM_TILE_MAX_ROWS);
  QM_SHARED(double, y_norms, QM_GRAM_TILE_COLS);
  const int tile_rows = qm_gram_tile_rows(rows_x);
  const unsigned row_tiles = ((unsigned)rows_x + (unsigned)tile_rows - 1) / (unsigned)tile_rows;
  const unsigned col_tile = blockIdx.x / row_tiles;
  const int i0 = (int)(blockIdx.x - col_tile * row_tiles) * tile_rows;
  const int j0 = (int)col_tile * QM_GRAM_TILE_COLS;
  const int t = (int)threadIdx.x;
  // Thread t takes rows i0 + t % lanes + lanes * r and every groups-th column of the tile
  // from t / lanes.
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
        if (i0 + q < rows_x) x_norms[q] = qm_row_norm(x, (u64)i0 + q, (u64)rows_x, cols);
      } else if (q - tile_rows < tile_cols) {
        y_norms[q - tile_rows] = qm_row_norm(y, (u64)(j0 + q - tile_rows), (u64)rows_y, cols);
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
      // The next 8 rows' threads read the following cache line.
      QM_HOST_PREFETCH(gram + e + 8);
      if ((i64)j == own) {
        out[e] = 0.0;
        continue;
      }
      out[e] = qm_gram_entry(gram[e], cosine, x_norm, cosine ? (double)y_norms[jj] : y_sqnorms[j]);
    }
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_distance_from_gram_f64)
