# The R interface to sparse matrices, against Matrix and base R.

sample_sparse <- function(rows = 30, cols = 12, density = 0.2) {
  m <- Matrix::rsparsematrix(rows, cols, density)
  m@x <- abs(m@x) + 0.5
  m
}

test_that("sparse matrices come from Matrix objects and triplets and go back unchanged", {
  m <- sample_sparse()
  for (form in list(m, methods::as(m, "RsparseMatrix"), methods::as(m, "TsparseMatrix"), as.matrix(m))) {
    s <- qm_sparse(form)
    expect_identical(dim(s), dim(m))
    expect_equal(qm_download(s), m)
    expect_equal(methods::as(s, "dgCMatrix"), m)
    expect_equal(as.matrix(s), as.matrix(m))
  }
  # repeated triplets are summed, as Matrix::sparseMatrix does
  s <- qm_sparse(x = c(1, 2, 3), i = c(2, 2, 1), j = c(3, 3, 1), dims = c(2, 4))
  expect_equal(as.matrix(s), matrix(c(3, 0, 0, 0, 0, 3, 0, 0), 2))
  expect_output(print(s), "<quillmere_sparse float64 \\[2 x 4\\] on cuda:0>")
})

test_that("transpose, margins, normalisation and products match Matrix", {
  m <- sample_sparse()
  s <- qm_sparse(m)
  expect_equal(qm_download(t(s)), Matrix::t(m))
  expect_equal(rowSums(s), Matrix::rowSums(m))
  expect_equal(colSums(s), Matrix::colSums(m))
  nonempty <- m[Matrix::rowSums(m) > 0, ]
  sn <- qm_sparse(nonempty)
  by_row <- as.matrix(nonempty) / Matrix::rowSums(nonempty) * 10
  expect_equal(as.matrix(qm_normalize(sn, 1, target = 10)), by_row, tolerance = 1e-12)
  expect_equal(as.matrix(qm_normalize(sn, 1, target = 10, log1p = TRUE)), log1p(by_row), tolerance = 1e-12)
  dense <- matrix(rnorm(12 * 3), 12, 3)
  expect_equal(as.matrix(s %*% dense), as.matrix(m %*% dense), tolerance = 1e-12)
  expect_equal(as.matrix(s %*% qm_tensor(dense)), as.matrix(m %*% dense), tolerance = 1e-12)
  expect_error(qm_normalize(sn, 3), "must be 1")
  qm_release(s)
  expect_error(rowSums(s), "The native CUDA sparse allocation was released.")
})
