# Sparse handles: sharing, releasing, collection, and refusal of other kinds of handle.

example_matrix <- function() native("C_quillmere_cuda_sparse_from_coo", c(1L, 2L), c(2L, 1L), c(5, 7), c(2L, 2L), "coo")

test_that("shared handles keep the matrix alive until the last one is released", {
  start <- library_bytes()
  a <- example_matrix()
  bytes <- 2 * 4 + 3 * 4 + 2 * 4 + 2 * 8  # row index, row pointer, column index, values
  expect_identical(library_bytes() - start, bytes)
  b <- native("C_quillmere_cuda_sparse_share", a)
  expect_true(native("C_quillmere_cuda_sparse_release", a))
  expect_identical(sparse_download(b)$values, c(5, 7))
  expect_identical(library_bytes() - start, bytes)
  expect_true(native("C_quillmere_cuda_sparse_release", b))
  expect_identical(library_bytes(), start)

  released <- "The native CUDA sparse allocation was released."
  for (routine in c("C_quillmere_cuda_sparse_release", "C_quillmere_cuda_sparse_share", "C_quillmere_cuda_sparse_to_host",
                    "C_quillmere_cuda_sparse_transpose", "C_quillmere_cuda_sparse_to_dense")) {
    expect_identical(error_of(get(routine, asNamespace("quillmere")), a), released)
  }
})

test_that("garbage collection frees unreferenced matrices and skips released ones", {
  start <- device_memory_state()
  local({
    kept <- example_matrix()
    shared <- native("C_quillmere_cuda_sparse_share", kept)
    released <- example_matrix()
    native("C_quillmere_cuda_sparse_release", released)
    NULL
  })
  gc()
  expect_memory_back(start)
})

test_that("sparse and dense handles are refused by each other's routines", {
  dense <- upload(c(1, 2, 3, 4), shape = c(2L, 2L))
  sparse <- example_matrix()
  not_sparse <- "Expected a live quillmere native sparse external pointer."
  ns <- asNamespace("quillmere")
  for (value in list(dense, 1:3, NULL, new("externalptr"))) {
    expect_identical(error_of(ns$C_quillmere_cuda_sparse_to_host, value), not_sparse)
    expect_identical(error_of(ns$C_quillmere_cuda_sparse_share, value), not_sparse)
    expect_identical(error_of(ns$C_quillmere_cuda_sparse_release, value), not_sparse)
    expect_identical(error_of(ns$C_quillmere_cuda_sparse_transpose, value), not_sparse)
    expect_identical(error_of(ns$C_quillmere_cuda_sparse_reduce, value, 0L), not_sparse)
    expect_identical(error_of(ns$C_quillmere_cuda_sparse_normalize, value, 0L, 1, FALSE), not_sparse)
    expect_identical(error_of(ns$C_quillmere_cuda_sparse_matmul_dense, value, dense), not_sparse)
    expect_identical(error_of(ns$C_quillmere_cuda_sparse_to_dense, value), not_sparse)
  }
  not_dense <- "Expected a live quillmere native external pointer."
  expect_identical(error_of(ns$C_quillmere_cuda_to_host, sparse), not_dense)
  expect_identical(error_of(ns$C_quillmere_cuda_release, sparse), not_dense)
  expect_identical(error_of(ns$C_quillmere_cuda_transpose, sparse), not_dense)
  expect_identical(error_of(ns$C_quillmere_cuda_sparse_matmul_dense, sparse, sparse), not_dense)
  # neither handle was harmed
  expect_identical(download(dense), c(1, 2, 3, 4))
  expect_identical(sparse_download(sparse)$values, c(5, 7))
})
