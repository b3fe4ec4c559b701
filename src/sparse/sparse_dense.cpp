// Sparse matrices turned into dense float64 tensors on the device: the product with a
// dense matrix and the dense form. Both return without waiting for their kernels.

#include "host/r_bridge.h"
#include "host/routines.h"
#include "memory/native_buffer.h"
#include "runtime/cublas_api.h"
#include "runtime/kernel_module.h"
#include "sparse/sparse_buffer.h"

SEXP C_quillmere_cuda_sparse_matmul_dense(SEXP a, SEXP b) {
  return routine_boundary([&]() -> SEXP {
    ensure_runtime();
    require_module();
    const NativeSparseBuffer* sparse = get_sparse(a);
    const NativeBuffer* dense = get_buffer(b);
    if (dense->dtype != DType::Float64 || dense->shape.size() != 2 || dense->rows() != sparse->cols) {
      raise_host_error("Native sparse-dense multiplication requires a conformable float64 matrix.");
    }
    int32_t rows = sparse->rows;
    int32_t cols = sparse->cols;
    int32_t k = dense->cols();
    const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(k);
    BufferOwner product = alloc_buffer(DType::Float64, {rows, k}, n);

    CUfunction kernel = get_kernel("quillmere_csr_spmm_f64");
    CUdeviceptr row_ptr = sparse->row_ptr;
    CUdeviceptr col_index = sparse->col_index;
    CUdeviceptr values = sparse->values;
    CUdeviceptr b_data = dense->data;
    CUdeviceptr out = product->data;
    void* params[] = {&row_ptr, &col_index, &values, &b_data, &out, &rows, &cols, &k};
    launch_checked(kernel, "quillmere_csr_spmm_f64", n, params);
    return wrap_buffer(std::move(product));
  });
}

SEXP C_quillmere_cuda_sparse_to_dense(SEXP handle) {
  return routine_boundary([&]() -> SEXP {
    ensure_runtime();
    require_module();
    const NativeSparseBuffer* sparse = get_sparse(handle);
    int32_t rows = sparse->rows;
    int32_t nnz = sparse->nnz;
    const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(sparse->cols);
    BufferOwner dense = alloc_buffer(DType::Float64, {rows, sparse->cols}, n);
    CUdeviceptr out = dense->data;

    CUfunction fill = get_kernel("quillmere_fill_f64");
    double zero = 0.0;
    uint64_t fill_n = n;
    void* fill_params[] = {&out, &zero, &fill_n};
    launch_checked(fill, "quillmere_fill_f64", n, fill_params);

    CUfunction scatter = get_kernel("quillmere_csr_to_dense_f64");
    CUdeviceptr row_index = sparse->row_index;
    CUdeviceptr col_index = sparse->col_index;
    CUdeviceptr values = sparse->values;
    void* params[] = {&row_index, &col_index, &values, &out, &rows, &nnz};
    launch_checked(scatter, "quillmere_csr_to_dense_f64", static_cast<uint64_t>(nnz), params);
    return wrap_buffer(std::move(dense));
  });
}
