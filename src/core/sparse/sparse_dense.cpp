// Sparse matrices turned into dense float64 tensors on the device: the product with a
// dense matrix and the dense form. Both return without waiting for their kernels.

#include "launch_layout.h"
#include "memory/native_buffer.h"
#include "runtime/kernel_module.h"
#include "runtime/kernels.h"
#include "sparse/sparse_buffer.h"

BufferOwner sparse_times_dense(const NativeSparseBuffer& sparse, const NativeBuffer& dense) {
  const int32_t rows = sparse.rows;
  const int32_t cols = sparse.cols;
  const int32_t k = dense.cols();
  const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(k);
  BufferOwner product = alloc_buffer(DType::Float64, {rows, k}, n);

  // One thread per row and group of output columns, rows in tiles of a warp (launch_layout.h).
  launch(kernels::csr_spmm_f64, qm_spmm_threads(rows, k), sparse.row_ptr,
         sparse.col_index, sparse.values, dense.data, product->data, rows, cols, k);
  return product;
}

BufferOwner sparse_to_dense(const NativeSparseBuffer& sparse) {
  const int32_t rows = sparse.rows;
  const int32_t nnz = sparse.nnz;
  const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(sparse.cols);
  BufferOwner dense = alloc_buffer(DType::Float64, {rows, sparse.cols}, n);
  zero_doubles(dense->data, n);
  launch(kernels::csr_to_dense_f64, static_cast<uint64_t>(nnz), sparse.row_index, sparse.col_index,
         sparse.values, dense->data, rows, nnz);
  return dense;
}
