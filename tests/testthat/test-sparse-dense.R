# Sparse times dense products and dense forms of sparse matrices, against %*% and as.matrix.

test_that("the dense form and products of the 2 x 2 example", {
  a <- native("C_quillmere_cuda_sparse_from_coo", c(1L, 2L), c(2L, 1L), c(5, 7), c(2L, 2L), "coo")
  expect_identical(dense_values(native("C_quillmere_cuda_sparse_to_dense", a)), c(0, 7, 5, 0))
  product <- native("C_quillmere_cuda_sparse_matmul_dense", a, tensor(diag(2)))
  expect_identical(dense_values(product), c(0, 7, 5, 0))
  b <- matrix(c(1, 2, 3, 4, 5, 6), 2, 3)
  wide <- native("C_quillmere_cuda_sparse_matmul_dense", a, tensor(b))
  reference <- rbind(c(0, 5), c(7, 0)) %*% b
  expect_identical(dense_values(wide), as.vector(reference))
  expect_identical(transposed_values(wide), as.vector(t(reference)))  # shape (2, 3)
})

test_that("products and dense forms match %*% and the dense matrix", {
  m <- random_sparse_matrix(70, 40, 0.1, seed = 31)
  m[5, ] <- 0
  m[m != 0] <- m[m != 0] * runif(sum(m != 0), -1, 1)
  a <- sparse_of(m)
  dense <- native("C_quillmere_cuda_sparse_to_dense", a)
  expect_identical(dense_values(dense), as.vector(m))
  expect_identical(transposed_values(dense), as.vector(t(m)))
  b <- matrix(rnorm(40 * 9), 40, 9)
  product <- native("C_quillmere_cuda_sparse_matmul_dense", a, tensor(b))
  reference <- matrix(0, 70, 9)
  for (r in 1:70) for (c in 1:9) for (p in 1:40) reference[r, c] <- reference[r, c] + m[r, p] * b[p, c]
  expect_equal(dense_values(product), as.vector(reference), tolerance = 1e-12)
  expect_equal(transposed_values(product), as.vector(t(reference)), tolerance = 1e-12)
  expect_identical(dense_values(product)[5 + 70 * (0:8)], numeric(9))
})

test_that("results agree with the Matrix package", {
  skip_if_not_installed("Matrix")
  m <- random_sparse_matrix(50, 60, 0.05, seed = 33)
  reference <- Matrix::Matrix(m, sparse = TRUE)
  a <- sparse_of(m)
  expect_identical(dense_values(native("C_quillmere_cuda_sparse_to_dense", a)), as.vector(as.matrix(reference)))
  b <- matrix(rnorm(60 * 4), 60, 4)
  expect_equal(dense_values(native("C_quillmere_cuda_sparse_matmul_dense", a, tensor(b))),
               as.vector(as.matrix(reference %*% b)), tolerance = 1e-12)
  # threads take output columns in groups: widths on both sides of a group's edge
  for (k in c(1L, 7L, 8L, 9L, 17L)) {
    b <- matrix(rnorm(60 * k), 60, k)
    expect_equal(dense_values(native("C_quillmere_cuda_sparse_matmul_dense", a, tensor(b))),
                 as.vector(as.matrix(reference %*% b)), tolerance = 1e-12, info = paste("k =", k))
  }
})

test_that("rows of every length up to 13, in tiles of 32 rows, times many groups of columns", {
  # a thread walks 4 stored entries a step and then the rest; 45 rows leave a partial tile
  set.seed(35)
  lengths <- rep_len(0:13, 45)
  m <- matrix(0, 45, 30)
  for (r in seq_along(lengths)) m[r, sample.int(30, lengths[r])] <- rnorm(lengths[r])
  a <- sparse_of(m)
  for (k in c(3L, 50L)) {
    b <- matrix(rnorm(30 * k), 30, k)
    expect_equal(dense_values(native("C_quillmere_cuda_sparse_matmul_dense", a, tensor(b))), as.vector(m %*% b),
                 tolerance = 1e-12, info = paste("k =", k))
  }
})

test_that("a matrix with no entries gives zeros; the product kernel still writes every element", {
  empty <- native("C_quillmere_cuda_sparse_from_coo", integer(0), integer(0), numeric(0), c(3L, 2L), "coo")
  expect_identical(dense_values(native("C_quillmere_cuda_sparse_to_dense", empty)), numeric(6))
  launches <- qsim_launches("quillmere_csr_spmm_f64")
  product <- native("C_quillmere_cuda_sparse_matmul_dense", empty, tensor(matrix(1, 2, 4)))
  expect_identical(qsim_launches("quillmere_csr_spmm_f64"), launches + 1L)
  expect_identical(dense_values(product), numeric(12))
})

test_that("B must be a float64 matrix whose rows match A's columns", {
  a <- native("C_quillmere_cuda_sparse_from_coo", c(1L, 2L), c(2L, 1L), c(5, 7), c(2L, 2L), "coo")
  message <- "Native sparse-dense multiplication requires a conformable float64 matrix."
  for (b in list(tensor(matrix(1, 3, 2)), tensor(matrix(1, 2, 2), "float32"), upload(1:4, "integer", c(2L, 2L)),
                 upload(c(1, 2)), upload(1:8 + 0, shape = c(2L, 2L, 2L)))) {
    expect_clean_failure(native("C_quillmere_cuda_sparse_matmul_dense", a, b), message)
  }
  released <- tensor(diag(2))
  native("C_quillmere_cuda_release", released)
  expect_identical(error_of(quillmere:::C_quillmere_cuda_sparse_matmul_dense, a, released),
                   "The native CUDA allocation was released.")
})
