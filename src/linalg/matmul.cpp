// C = A B for two float64 or two float32 device matrices: one cuBLAS gemm. R's column-major
// layout is cuBLAS's, so neither operand is transposed; views work through their data
// pointers. No kernel is involved, so the product works before the PTX module is loaded.

#include "host/interrupt_check.h"
#include "host/r_bridge.h"
#include "host/routines.h"
#include "memory/native_buffer.h"
#include "runtime/cublas_api.h"
#include "runtime/status.h"

SEXP C_quillmere_cuda_matmul(SEXP a_handle, SEXP b_handle) {
  return routine_boundary([&]() -> SEXP {
    ensure_runtime();
    const NativeBuffer* a = get_buffer(a_handle);
    const NativeBuffer* b = get_buffer(b_handle);
    if (a->dtype != b->dtype || (a->dtype != DType::Float64 && a->dtype != DType::Float32)) {
      raise_host_error("Native CUDA matmul requires matching float32 or float64 tensors.");
    }
    if (a->shape.size() != 2 || b->shape.size() != 2 || a->cols() != b->rows()) {
      raise_host_error("Native CUDA matrix dimensions are not conformable.");
    }
    const int m = a->rows();
    const int k = a->cols();
    const int n = b->cols();
    poll_user_interrupt();

    BufferOwner result = alloc_buffer(a->dtype, {m, n}, static_cast<uint64_t>(m) * static_cast<uint64_t>(n));
    const CublasApi& blas = cublas_api();
    if (a->dtype == DType::Float64) {
      const double one = 1.0;
      const double zero = 0.0;
      const cublasStatus_t status = blas.cublasDgemm_v2(blas.handle, 0, 0, m, n, k, &one, a->as<double>(), m,
                                                        b->as<double>(), k, &zero, result->as<double>(), m);
      if (status != 0) raise_cublas(status, "cublasDgemm");  // unwinding frees the result first
    } else {
      const float one = 1.0f;
      const float zero = 0.0f;
      const cublasStatus_t status = blas.cublasSgemm_v2(blas.handle, 0, 0, m, n, k, &one, a->as<float>(), m,
                                                        b->as<float>(), k, &zero, result->as<float>(), m);
      if (status != 0) raise_cublas(status, "cublasSgemm");
    }
    return wrap_buffer(std::move(result));
  });
}
