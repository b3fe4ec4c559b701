// Sparse CSR matrices meeting dense column-major ones: the product with a dense matrix
// and the dense form.
#include "kernel_support.h"
#include "launch_layout.h"

// One thread per row r and group of up to QM_SPMM_COLUMNS output columns (launch_layout.h).
// Rows go in tiles of a warp: warp w takes group w % groups of tile w / groups, so a warp
// reads and writes 32 neighbouring rows of its columns (coalesced writes, and B's rows
// shared where neighbouring rows share stored columns), and the tile's warps, which run
// side by side, read the tile's stored entries from DRAM once between them. A thread walks
// QM_SPMM_ENTRIES stored entries at a time, so it has up to QM_SPMM_ENTRIES *
// QM_SPMM_COLUMNS loads of B in flight, issued before the first of their adds. Each output element is the dot product of row r's
// stored entries with its column of B, accumulated in stored order with fused
// multiply-adds as cuBLAS does. Every element is written, 0 for an empty row.
//
// On an A100 (100,000 x 10,000 with 5M stored entries, times 10,000 x 50): 13 groups, 1.3M
// threads in 5,079 blocks of 256, about 6 waves of 864 resident blocks (40 registers). The
// 60 MB of stored entries come from DRAM once; before, each group streamed them again
// (13 x 60 MB, ~0.5 ms against a ~70 µs limit for 60 MB in, 4 MB of B, 40 MB out). B
// (4 MB) stays in L2, and a thread has 16 loads of B in flight (4 entries x 4 columns) where
// it had at most 4, waiting on each entry's column index in turn: ~55,000 resident warps x
// 16 sectors in flight cover L2's latency. What is left is the gather: B's values come a
// 32-byte sector each for random stored columns (8 GB of sectors at this shape, L2-bound),
// which no thread layout over a column-major B avoids; structured matrices (neighbouring
// rows sharing columns) share those sectors within a warp.
extern "C" __global__ void quillmere_csr_spmm_f64(const int* row_ptr, const int* col_index, const double* values,
                                                  const double* b, double* out, int rows, int cols, int k) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  const u64 groups = qm_spmm_groups(k);
  if (groups == 0) return;
  const u64 warp = i / QM_SPMM_TILE_ROWS;
  const u64 tile = warp / groups;
  const u64 r = tile * QM_SPMM_TILE_ROWS + i % QM_SPMM_TILE_ROWS;
  if (r >= (u64)rows) return;
  const u64 first = (warp - tile * groups) * QM_SPMM_COLUMNS;
  const u64 width = (u64)k - first < QM_SPMM_COLUMNS ? (u64)k - first : QM_SPMM_COLUMNS;
  const double* b_first = b + first * (u64)cols;
  double sum[QM_SPMM_COLUMNS];
#pragma unroll
  for (int t = 0; t < QM_SPMM_COLUMNS; ++t) sum[t] = 0.0;
  int p = row_ptr[r];
  const int end = row_ptr[r + 1];
  // QM_SPMM_ENTRIES entries a step: all their loads are issued before the first add.
  for (; end - p >= QM_SPMM_ENTRIES; p += QM_SPMM_ENTRIES) {
    double v[QM_SPMM_ENTRIES];
    double x[QM_SPMM_ENTRIES][QM_SPMM_COLUMNS];
#pragma unroll
    for (int e = 0; e < QM_SPMM_ENTRIES; ++e) {
      v[e] = values[p + e];
      const u64 j = (u64)col_index[p + e];
#pragma unroll
      for (int t = 0; t < QM_SPMM_COLUMNS; ++t) x[e][t] = (u64)t < width ? b_first[(u64)t * (u64)cols + j] : 0.0;
    }
#pragma unroll
    for (int e = 0; e < QM_SPMM_ENTRIES; ++e) {
#pragma unroll
      for (int t = 0; t < QM_SPMM_COLUMNS; ++t) sum[t] = qm_fma(v[e], x[e][t], sum[t]);
    }
  }
  for (; p < end; ++p) {
    const double v = values[p];
    const u64 j = (u64)col_index[p];
#pragma unroll
    for (int t = 0; t < QM_SPMM_COLUMNS; ++t) {
      if ((u64)t < width) sum[t] = qm_fma(v, b_first[(u64)t * (u64)cols + j], sum[t]);
    }
  }
#pragma unroll
  for (int t = 0; t < QM_SPMM_COLUMNS; ++t) {
    if ((u64)t < width) out[r + (first + (u64)t) * (u64)rows] = sum[t];
  }
}
QM_REGISTER_KERNEL(quillmere_csr_spmm_f64)

// One thread per stored entry, writing it into a dense matrix the caller zero-filled.
// Stored entries are unique, so no two threads write one element.
extern "C" __global__ void quillmere_csr_to_dense_f64(const int* row_index, const int* col_index,
                                                      const double* values, double* out, int rows, int nnz) {
  const u64 p = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (p >= (u64)nnz) return;
  out[(u64)row_index[p] + (u64)col_index[p] * (u64)rows] = values[p];
}
QM_REGISTER_KERNEL(quillmere_csr_to_dense_f64)
