# Every device, cuBLAS and cuSOLVER failure of the products, the SVD and the PCA reaches R
# with the failing call's text and leaves the library's counter and the simulator's live
# allocations where they were.

oom <- "CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
launch_failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
bad_copy <- "CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument"

# Arms one fault, then runs `call`, which must fail cleanly with `message`.
expect_fault <- function(arm, call, message) {
  expect_clean_failure({ arm(); eval(call, parent.frame()) }, message)
}

test_that("products fail cleanly on allocation and cuBLAS failures", {
  f64 <- tensor(matrix(rnorm(6), 2, 3))
  g64 <- tensor(matrix(1, 3, 2))
  f32 <- tensor(matrix(rnorm(6), 3, 2), "float32")
  g32 <- tensor(matrix(1, 2, 2), "float32")
  dgemm <- quote(native("C_quillmere_cuda_matmul", f64, g64))
  sgemm <- quote(native("C_quillmere_cuda_matmul", f32, g32))
  tf32 <- quote(with_tf32_override(NA, native("C_quillmere_cuda_matmul_tf32", f32, g32)))
  for (call in list(dgemm, sgemm, tf32)) {
    expect_fault(function() qsim_fail_alloc(0L, 2L), call, paste0("cuMemAlloc: ", oom))
  }
  expect_fault(function() qsim_fail_blas(0L, 13L), dgemm, "cublasDgemm: cuBLAS error 13")
  expect_fault(function() qsim_fail_blas(0L, 14L), sgemm, "cublasSgemm: cuBLAS error 14")
  expect_fault(function() qsim_fail_blas(0L, 13L), tf32, "cublasGemmEx(TF32): cuBLAS error 13")
  expect_fault(function() qsim_fail_call("cuDeviceGet", 101L), tf32,
               "cuDeviceGet(TF32): CUDA error 101 (CUDA_ERROR_INVALID_DEVICE): invalid device ordinal")
  expect_fault(function() qsim_fail_call("cuDeviceGetAttribute", 1L), tf32,
               paste0("cuDeviceGetAttribute(TF32 compute capability): ", bad_copy))
})

test_that("every SVD allocation, copy, launch and cuSOLVER failure is reported and cleaned up", {
  tall <- tensor(matrix(rnorm(15), 5, 3))
  wide <- tensor(matrix(rnorm(15), 3, 5))
  for (shape in c("tall", "wide")) {
    call <- substitute(native("C_quillmere_cuda_svd", h, 2L, 2L), list(h = as.name(shape)))
    # screening flags, work matrix, S, U, VT, workspace, rwork, info, transposed VT
    for (k in 0:8) expect_fault(function() qsim_fail_alloc(k, 2L), call, paste0("cuMemAlloc: ", oom))
    copies <- c("cuMemcpyDtoH(SVD info)", "cuMemcpyDtoH(SVD values)", "cuMemcpyDtoH(SVD left vectors)",
                "cuMemcpyDtoH(SVD right vectors)")
    if (shape == "tall") copies <- c("cuMemcpyDtoD", copies)  # a wide input is transposed instead
    copies <- c("cuMemcpyDtoH(matrix validation flags)", copies)
    for (k in seq_along(copies)) {
      expect_fault(function() qsim_fail_copy(k - 1L, 1L), call, paste0(copies[k], ": ", bad_copy))
    }
    # the screening, the wide input's transpose, then the one of VT
    kernels <- c("quillmere_fill_i32", "quillmere_validate_matrix_f64",
                 rep("quillmere_transpose_f64", if (shape == "wide") 2L else 1L))
    for (k in seq_along(kernels)) {
      expect_fault(function() qsim_fail_launch(k - 1L, 719L), call, paste0(kernels[k], ": ", launch_failed))
    }
    expect_fault(function() qsim_fail_solver(0L, 7L), call, "cusolverDnDgesvd_bufferSize: cuSOLVER error 7")
    expect_fault(function() qsim_fail_solver(1L, 6L), call, "cusolverDnDgesvd: cuSOLVER error 6")
    expect_fault(function() qsim_solver_info(2L), call, "cuSOLVER SVD failed to converge (info=2).")
  }
})

test_that("every PCA failure is reported and cleaned up, the scores block included", {
  tall <- tensor(matrix(rnorm(18), 6, 3))
  wide <- tensor(matrix(rnorm(15), 3, 5))
  for (shape in c("tall", "wide")) {
    call <- substitute(native("C_quillmere_cuda_pca", h, 2L, TRUE, TRUE), list(h = as.name(shape)))
    # center, scale, work matrix, the SVD's seven buffers (eight with a wide input's
    # transpose), the standardised matrix made again, scores
    for (k in 0:(if (shape == "wide") 12 else 11)) {
      expect_fault(function() qsim_fail_alloc(k, 2L), call, paste0("cuMemAlloc: ", oom))
    }
    copies <- c("cuMemcpyDtoH(PCA center)", "cuMemcpyDtoH(PCA scale)", "cuMemcpyDtoH(SVD info)",
                "cuMemcpyDtoH(PCA singular values)", "cuMemcpyDtoH(PCA rotation)", "cuMemcpyDtoH(PCA scores)")
    for (k in seq_along(copies)) {
      expect_fault(function() qsim_fail_copy(k - 1L, 1L), call, paste0(copies[k], ": ", bad_copy))
    }
    # the centre (zeroed marks, sums, mean, deviations, refinement), the scale (squared
    # deviations, scale), the standardising pass, the SVD's transposes, then the
    # standardising pass again for the scores
    stats <- c("quillmere_fill_i32", rep(c("quillmere_column_partials_f64", "quillmere_column_stats_f64"), 3))
    kernels <- c(stats, "quillmere_center_scale_f64",
                 if (shape == "wide") "quillmere_transpose_f64", "quillmere_transpose_f64", "quillmere_center_scale_f64")
    for (k in seq_along(kernels)) {
      expect_fault(function() qsim_fail_launch(k - 1L, 719L), call, paste0(kernels[k], ": ", launch_failed))
    }
    expect_fault(function() qsim_fail_solver(0L, 7L), call, "cusolverDnDgesvd_bufferSize: cuSOLVER error 7")
    expect_fault(function() qsim_fail_solver(1L, 6L), call, "cusolverDnDgesvd: cuSOLVER error 6")
    expect_fault(function() qsim_solver_info(-4L), call, "cuSOLVER SVD failed to converge (info=-4).")
    expect_fault(function() qsim_fail_blas(0L, 13L), call, "cublasDgemm(PCA scores): cuBLAS error 13")
  }
  # a fault of the statistics' first kernel that the device reports late surfaces at the
  # next call into the driver: the allocation of the column sums
  expect_fault(function() qsim_fail_launch(0L, 700L, deferred = TRUE), quote(native("C_quillmere_cuda_pca", tall, 1L, TRUE, FALSE)),
               "cuMemAlloc: CUDA error 700 (CUDA_ERROR_ILLEGAL_ADDRESS): an illegal memory access was encountered")
})
