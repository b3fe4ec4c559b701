# Every allocation, copy and launch failure of the sparse routines reaches R with the failing
# call's text and leaves the library's counter and the simulator's live allocations where
# they were.

oom <- "CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
launch_failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
bad_copy <- "CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument"

sparse_calls <- function() {
  m <- rbind(c(1, 0, 2), c(0, 3, 4))
  a <- sparse_of(m)
  b <- tensor(matrix(1, 3, 2))
  t <- sparse_triplets(m)
  list(
    from_coo = quote(native("C_quillmere_cuda_sparse_from_coo", t$i, t$j, t$x, c(2L, 3L), "coo")),
    transpose = quote(native("C_quillmere_cuda_sparse_transpose", a)),
    row_sums = quote(native("C_quillmere_cuda_sparse_reduce", a, 0L)),
    col_sums = quote(native("C_quillmere_cuda_sparse_reduce", a, 1L)),
    normalize_rows = quote(native("C_quillmere_cuda_sparse_normalize", a, 0L, 1, TRUE)),
    normalize_cols = quote(native("C_quillmere_cuda_sparse_normalize", a, 1L, 1, FALSE)),
    matmul = quote(native("C_quillmere_cuda_sparse_matmul_dense", a, b)),
    to_dense = quote(native("C_quillmere_cuda_sparse_to_dense", a)),
    env = environment()
  )
}

test_that("each allocation of each routine can fail cleanly", {
  calls <- sparse_calls()
  # the number of device allocations each call makes
  allocations <- c(from_coo = 4, transpose = 7, row_sums = 1, col_sums = 1, normalize_rows = 3, normalize_cols = 3,
                   matmul = 1, to_dense = 1)
  for (name in names(allocations)) {
    for (k in seq_len(allocations[[name]]) - 1L) {
      expect_clean_failure({ qsim_fail_alloc(k, 2L); eval(calls[[name]], calls$env) }, paste0("cuMemAlloc: ", oom))
    }
  }
})

test_that("each launch of each routine can fail cleanly, naming its kernel", {
  calls <- sparse_calls()
  kernels <- list(
    transpose = c("quillmere_fill_i32", "quillmere_sparse_transpose_count_i32",
                  "quillmere_scan_tiles_i32", "quillmere_sparse_prefix_i32", "quillmere_scan_add_i32",
                  "quillmere_sparse_radix_histogram_i32", "quillmere_scan_tiles_i32", "quillmere_sparse_prefix_i32",
                  "quillmere_scan_add_i32", "quillmere_sparse_radix_rank_i32", "quillmere_sparse_transpose_scatter_f64"),
    row_sums = "quillmere_sparse_row_sums_f64",
    col_sums = c("quillmere_fill_f64", "quillmere_sparse_col_sums_f64"),
    normalize_rows = c("quillmere_sparse_row_sums_f64", "quillmere_fill_i32", "quillmere_validate_positive_finite_f64",
                       "quillmere_sparse_normalize_f64"),
    normalize_cols = c("quillmere_fill_f64", "quillmere_sparse_col_sums_f64", "quillmere_fill_i32",
                       "quillmere_validate_positive_finite_f64", "quillmere_sparse_normalize_f64"),
    matmul = "quillmere_csr_spmm_f64",
    to_dense = c("quillmere_fill_f64", "quillmere_csr_to_dense_f64")
  )
  for (name in names(kernels)) {
    for (k in seq_along(kernels[[name]])) {
      expect_clean_failure({ qsim_fail_launch(k - 1L, 719L); eval(calls[[name]], calls$env) },
                           paste0(kernels[[name]][k], ": ", launch_failed))
    }
  }
})

test_that("each copy can fail cleanly, naming its copy", {
  calls <- sparse_calls()
  copies <- list(
    from_coo = c("cuMemcpyHtoD(sparse row index)", "cuMemcpyHtoD(sparse row pointer)",
                 "cuMemcpyHtoD(sparse column index)", "cuMemcpyHtoD(sparse values)"),
    transpose = "cuMemcpyDtoD(sparse transpose offsets)",
    row_sums = "cuMemcpyDtoH(sparse reduction)",
    normalize_rows = "cuMemcpyDtoH(sparse normalization validation flag)",
    download = c("cuMemcpyDtoH(sparse row index)", "cuMemcpyDtoH(sparse column index)", "cuMemcpyDtoH(sparse values)",
                 "cuMemcpyDtoH(sparse column index)", "cuMemcpyDtoH(sparse row pointer)")
  )
  calls$download <- quote(native("C_quillmere_cuda_sparse_to_host", a))
  for (name in names(copies)) {
    for (k in seq_along(copies[[name]])) {
      expect_clean_failure({ qsim_fail_copy(k - 1L, 1L); eval(calls[[name]], calls$env) },
                           paste0(copies[[name]][k], ": ", bad_copy))
    }
  }
  # the download of a matrix without entries copies only its row pointer
  empty <- native("C_quillmere_cuda_sparse_from_coo", integer(0), integer(0), numeric(0), c(2L, 2L), "coo")
  expect_clean_failure({ qsim_fail_copy(0L, 1L); native("C_quillmere_cuda_sparse_to_host", empty) },
                       paste0("cuMemcpyDtoH(sparse row pointer): ", bad_copy))
  # a failed call leaves its input as it was
  expect_identical(sparse_download(calls$env$a), expected_download(rbind(c(1, 0, 2), c(0, 3, 4))))
})

test_that("a module lacking a sparse kernel fails only where that kernel is looked up", {
  lines <- readLines(ptx_path())
  start <- grep("^\\.visible \\.entry quillmere_sparse_transpose_scatter_f64\\(", lines)
  end <- start + which(lines[start:length(lines)] == "}")[1] - 1
  trimmed <- tempfile(fileext = ".ptx")
  writeLines(lines[-(start:end)], trimmed)
  out <- in_fresh_r(function(path) {
    native("C_quillmere_cuda_load_kernels", path)
    a <- native("C_quillmere_cuda_sparse_from_coo", c(1L, 2L), c(2L, 1L), c(5, 7), c(2L, 2L), "coo")
    before <- list(qsim_live(), native("C_quillmere_cuda_memory_tracker", FALSE)$current)
    err <- error_of(quillmere:::C_quillmere_cuda_sparse_transpose, a)
    after <- list(qsim_live(), native("C_quillmere_cuda_memory_tracker", FALSE)$current)
    list(err = err, leaked = !identical(before, after),
         sums = native("C_quillmere_cuda_sparse_reduce", a, 1L))
  }, env = simulator_env, args = list(path = trimmed))
  expect_identical(out$err, "cuModuleGetFunction: CUDA error 500 (CUDA_ERROR_NOT_FOUND): named symbol not found")
  expect_false(out$leaked)
  expect_identical(out$sums, c(7, 5))
})
