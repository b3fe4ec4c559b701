# Sparse matrices built from triplets and downloaded again.

test_that("triplets become compressed rows, and a download rebuilds the same matrix", {
  m <- random_sparse_matrix(9, 6, 0.3, seed = 3)
  m[4, ] <- 0  # an empty row inside the matrix
  m[9, ] <- 0  # and at its end
  for (format in c("coo", "csr")) {
    got <- sparse_download(sparse_of(m, format))
    expect_identical(got, expected_download(m))
    rebuilt <- native("C_quillmere_cuda_sparse_from_coo", got$i, got$j, got$values, got$shape, "coo")
    expect_identical(sparse_download(rebuilt), got)
  }
  example <- sparse_download(native("C_quillmere_cuda_sparse_from_coo", c(1L, 2L), c(2L, 1L), c(5, 7), c(2L, 2L), "coo"))
  expect_identical(example, list(i = 1:2, j = 2:1, values = c(5, 7), row_ptr = 0:2, col_index = 1:0, shape = c(2L, 2L)))
})

test_that("compressed rows agree with the Matrix package", {
  skip_if_not_installed("Matrix")
  m <- random_sparse_matrix(40, 30, 0.1, seed = 5)
  reference <- as(Matrix::Matrix(m, sparse = TRUE), "RsparseMatrix")
  got <- sparse_download(sparse_of(m))
  expect_identical(got$row_ptr, reference@p)
  expect_identical(got$col_index, reference@j)
  expect_identical(got$values, reference@x)
})

test_that("indices and values are coerced as R coerces them", {
  got <- sparse_download(native("C_quillmere_cuda_sparse_from_coo", c(1.9, 2.2), c(TRUE, TRUE), 3:4, c(2L, 1L), "csr"))
  expect_identical(got$i, 1:2)
  expect_identical(got$j, c(1L, 1L))
  expect_identical(got$values, c(3, 4))
})

test_that("a matrix with no stored entries holds only its row pointer", {
  start <- library_bytes()
  empty <- native("C_quillmere_cuda_sparse_from_coo", integer(0), integer(0), numeric(0), c(3L, 2L), "coo")
  expect_identical(library_bytes() - start, 4 * 4)
  expect_identical(sparse_download(empty),
                   list(i = integer(0), j = integer(0), values = numeric(0), row_ptr = c(0L, 0L, 0L, 0L),
                        col_index = integer(0), shape = c(3L, 2L)))
  native("C_quillmere_cuda_sparse_release", empty)
  expect_identical(library_bytes(), start)
})

test_that("argument checks run in order, before anything is allocated", {
  ok_i <- c(1L, 2L); ok_j <- c(2L, 1L); ok_x <- c(5, 7)
  huge <- seq_len(2^31)  # a compact sequence: its length costs no memory
  cases <- list(
    list(ok_i, ok_j, ok_x, c(2, 2), "coo", "Sparse `shape` must contain two integers."),
    list(ok_i, ok_j, ok_x, 1:3, "coo", "Sparse `shape` must contain two integers."),
    list(ok_i, ok_j, ok_x, c(2L, 0L), "coo", "Sparse dimensions must be positive."),
    list(ok_i, ok_j, ok_x, c(NA, 2L), "coo", "Sparse dimensions must be positive."),
    list(ok_i, ok_j, ok_x, c(2L, -1L), "coo", "Sparse dimensions must be positive."),
    list(ok_i, ok_j, ok_x, c(2L, 2L), "COO", "Sparse `format` must be `coo` or `csr`."),
    list(ok_i, ok_j, ok_x, c(2L, 2L), "coo ", "Sparse `format` must be `coo` or `csr`."),
    list(ok_i, ok_j, ok_x, c(2L, 2L), c("coo", "csr"), "Sparse `format` must be `coo` or `csr`."),
    list(ok_i, ok_j, ok_x, c(2L, 2L), NA_character_, "Sparse `format` must be `coo` or `csr`."),
    list(ok_i, ok_j, ok_x, c(2L, 2L), 1, "Sparse `format` must be `coo` or `csr`."),
    list(ok_i, 1L, ok_x, c(2L, 2L), "coo", "Sparse COO vectors must have matching supported lengths."),
    list(ok_i, ok_j, 5, c(2L, 2L), "coo", "Sparse COO vectors must have matching supported lengths."),
    list(huge, huge, huge, c(2L, 2L), "coo", "Sparse COO vectors must have matching supported lengths."),
    # the earlier check wins when several fail
    list(ok_i, 1L, ok_x, c(2, 2), "bad", "Sparse `shape` must contain two integers."),
    list(ok_i, 1L, ok_x, c(0L, 2L), "bad", "Sparse dimensions must be positive."),
    list(ok_i, 1L, ok_x, c(2L, 2L), "bad", "Sparse `format` must be `coo` or `csr`."),
    list(c(0L, 9L), 1L, c(NaN, 1), c(2L, 2L), "coo", "Sparse COO vectors must have matching supported lengths.")
  )
  for (case in cases) {
    expect_clean_failure(do.call(native, c(list("C_quillmere_cuda_sparse_from_coo"), case[1:5])), case[[6]])
  }
})

test_that("entries are checked in order; the first offending entry decides", {
  # one entry per case is wrong; within an entry: indices, then the value, then the order
  outside <- "Sparse COO indices are outside `shape`."
  not_finite <- "Native CUDA sparse values must be finite."
  unsorted <- "Sparse COO entries must be unique and sorted by row and column."
  cases <- list(
    list(c(1, 0), c(1, 1), c(1, 1), outside),
    list(c(1, 4), c(1, 1), c(1, 1), outside),
    list(c(1, NA), c(1, 1), c(1, 1), outside),
    list(c(1, 1), c(1, 4), c(1, 1), outside),
    list(c(1, 1), c(1, -2), c(1, 1), outside),
    list(c(1, 2), c(1, 1), c(1, Inf), not_finite),
    list(c(1, 2), c(1, 1), c(1, NaN), not_finite),
    list(c(1, 2), c(1, 1), c(1, NA), not_finite),
    list(c(1, 2), c(1, 1), c("1", "x"), not_finite),
    list(c(2, 1), c(1, 1), c(1, 1), unsorted),
    list(c(1, 1), c(2, 2), c(1, 1), unsorted),
    list(c(1, 1), c(3, 2), c(1, 1), unsorted),
    # several faults: the earlier entry decides ...
    list(c(2, 1, 9), c(1, 1, 1), c(1, 1, NaN), unsorted),
    list(c(1, 1, 2), c(1, 1, 1), c(1, NaN, 1), not_finite),
    list(c(1, 3, 1), c(1, 9, 1), c(1, NaN, 1), outside),
    # ... and within one entry the index comes before the value, the value before the order
    list(c(2, 1), c(1, 5), c(1, Inf), outside),
    list(c(2, 1), c(1, 1), c(1, -Inf), not_finite)
  )
  for (case in cases) {
    expect_clean_failure(
      suppressWarnings(native("C_quillmere_cuda_sparse_from_coo", case[[1]], case[[2]], case[[3]], c(3L, 3L), "coo")),
      case[[4]])
  }
})

test_that("every sparse routine that launches kernels, and construction, needs the module first", {
  out <- in_fresh_r(function() {
    errors <- list(
      # the module is tested before the arguments
      from_coo = error_of(quillmere:::C_quillmere_cuda_sparse_from_coo, 1L, 1L, 1, c(1, 1), "bad"),
      transpose = error_of(quillmere:::C_quillmere_cuda_sparse_transpose, 1),
      reduce = error_of(quillmere:::C_quillmere_cuda_sparse_reduce, 1, 0L),
      normalize = error_of(quillmere:::C_quillmere_cuda_sparse_normalize, 1, 0L, 1, FALSE),
      matmul = error_of(quillmere:::C_quillmere_cuda_sparse_matmul_dense, 1, 1),
      to_dense = error_of(quillmere:::C_quillmere_cuda_sparse_to_dense, 1))
    # download, share and release look at the handle only
    handle_errors <- list(
      to_host = error_of(quillmere:::C_quillmere_cuda_sparse_to_host, 1),
      share = error_of(quillmere:::C_quillmere_cuda_sparse_share, 1),
      release = error_of(quillmere:::C_quillmere_cuda_sparse_release, 1))
    list(errors = errors, handle_errors = handle_errors)
  }, env = simulator_env)
  expect_identical(unique(unlist(out$errors)), "The quillmere PTX module has not been loaded.")
  expect_length(out$errors, 6)
  expect_identical(unique(unlist(out$handle_errors)), "Expected a live quillmere native sparse external pointer.")
})
