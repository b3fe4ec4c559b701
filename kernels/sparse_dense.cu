// Sparse CSR matrices meeting dense column-major ones: the product with a dense matrix
// and the dense form.
#include "kernel_support.h"
#include "launch_layout.h"

// One thread per row r and group of up to QM_SPMM_COLUMNS output columns (launch_layout.h):
// the row's stored entries are read once for the whole group, and neighbouring threads
// write neighbouring rows of each output column. Each output element is the dot product of
// row r's stored entries with its column of B, accumulated in stored order with fused
// multiply-adds as cuBLAS does. Every element is written, 0 for an empty row.
extern "C" __global__ void quillmere_csr_spmm_f64(const int* row_ptr, const int* col_index, const double* values,
                                                  const double* b, double* out, int rows, int cols, int k) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i >= (u64)rows * qm_spmm_groups(k)) return;
  const u64 r = i % (u64)rows;
  const u64 first = (i / (u64)rows) * QM_SPMM_COLUMNS;
  const u64 width = (u64)k - first < QM_SPMM_COLUMNS ? (u64)k - first : QM_SPMM_COLUMNS;
  const double* b_first = b + first * (u64)cols;
  double sum[QM_SPMM_COLUMNS];
#pragma unroll
  for (int t = 0; t < QM_SPMM_COLUMNS; ++t) sum[t] = 0.0;
  const int end = row_ptr[r + 1];
  for (int p = row_ptr[r]; p < end; ++p) {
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
