# Sparse transposes on the device against transposes of the dense matrix.

test_that("a transpose holds the entries of t(m), each row in ascending column order", {
  example <- native("C_quillmere_cuda_sparse_from_coo", c(1L, 2L), c(2L, 1L), c(5, 7), c(2L, 2L), "coo")
  got <- sparse_download(native("C_quillmere_cuda_sparse_transpose", example))
  expect_identical(got[c("row_ptr", "col_index", "values")], list(row_ptr = 0:2, col_index = 1:0, values = c(7, 5)))

  m <- random_sparse_matrix(5, 8, 0.3, seed = 7)
  m[, 3] <- 0  # an empty column becomes an empty row
  a <- sparse_of(m)
  once <- native("C_quillmere_cuda_sparse_transpose", a)
  expect_identical(sparse_download(once), expected_download(t(m)))
  twice <- native("C_quillmere_cuda_sparse_transpose", once)
  expect_identical(sparse_download(twice), sparse_download(a))

  # the download is sorted, so construction takes it back
  d <- sparse_download(once)
  back <- native("C_quillmere_cuda_sparse_from_coo", d$i, d$j, d$values, d$shape, "coo")
  expect_identical(sparse_download(back), d)
})

test_that("wide matrices and long columns transpose correctly in one block of 256 threads", {
  wide <- random_sparse_matrix(30, 700, 0.05, seed = 11)  # more than 256 columns
  long <- random_sparse_matrix(900, 5, 0.2, seed = 12)
  long[, 2] <- seq_len(900)                              # more than 256 entries in one column
  for (m in list(wide, long)) {
    got <- sparse_download(native("C_quillmere_cuda_sparse_transpose", sparse_of(m)))
    expect_identical(got, expected_download(t(m)))
    expect_identical(qsim_last_launch(), list(grid = c(1L, 1L, 1L), block = c(256L, 1L, 1L), shared = 0L))
  }
})

test_that("transposes agree with the Matrix package", {
  skip_if_not_installed("Matrix")
  m <- random_sparse_matrix(300, 270, 0.02, seed = 13)
  reference <- as(Matrix::t(Matrix::Matrix(m, sparse = TRUE)), "RsparseMatrix")
  got <- sparse_download(native("C_quillmere_cuda_sparse_transpose", sparse_of(m)))
  expect_identical(got$row_ptr, reference@p)
  expect_identical(got$col_index, reference@j)
  expect_identical(got$values, reference@x)
})

test_that("a matrix with no entries transposes to empty rows; the scatter runs all the same", {
  empty <- native("C_quillmere_cuda_sparse_from_coo", integer(0), integer(0), numeric(0), c(3L, 4L), "coo")
  scatters <- qsim_launches("quillmere_sparse_transpose_scatter_f64")
  got <- sparse_download(native("C_quillmere_cuda_sparse_transpose", empty))
  expect_identical(qsim_launches("quillmere_sparse_transpose_scatter_f64"), scatters + 1L)
  expect_identical(got$row_ptr, integer(5))
  expect_identical(got$shape, c(4L, 3L))
  expect_length(got$i, 0)
})

test_that("the input stays valid and unchanged, and its release leaves the transpose intact", {
  m <- random_sparse_matrix(6, 4, 0.4, seed = 17)
  a <- sparse_of(m)
  before <- sparse_download(a)
  start <- library_bytes()
  transposed <- native("C_quillmere_cuda_sparse_transpose", a)
  d <- expected_download(m)
  # a transpose owns four new arrays of the input's sizes, and no scratch is left behind
  expect_identical(library_bytes() - start, 4 * (2 * length(d$i) + ncol(m) + 1) + 8 * length(d$i))
  expect_identical(sparse_download(a), before)
  native("C_quillmere_cuda_sparse_release", a)
  expect_identical(sparse_download(transposed), expected_download(t(m)))
})
