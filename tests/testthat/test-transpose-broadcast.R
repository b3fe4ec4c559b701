test_that("transpose matches t() for every dtype and shape", {
  cases <- list(
    list(x = matrix(rnorm(12), 3, 4), dtype = "float64"),
    list(x = matrix(rnorm(35), 7, 5), dtype = "float32"),
    list(x = matrix(c(1:5, NA), 2, 3), dtype = "integer"),
    list(x = matrix(rnorm(9), 1, 9), dtype = "float64"),
    list(x = matrix(1:300, 300, 1), dtype = "integer")
  )
  for (case in cases) {
    result <- native("C_quillmere_cuda_transpose", tensor(case$x, case$dtype))
    expected <- t(case$x)
    if (case$dtype == "float32") expected[] <- as_float32(expected)
    if (case$dtype == "integer") storage.mode(expected) <- "integer"
    expect_identical(fetch(result, dim(expected)), expected)
  }
  for (bad in list(upload(1:4 + 0), upload(1:8 + 0, shape = c(2L, 2L, 2L)))) {
    expect_identical(error_of(quillmere:::C_quillmere_cuda_transpose, bad),
                     "Native CUDA transpose requires one two-dimensional tensor.")
  }
})

test_that("broadcast repeats along new and unit dimensions, aligned to the trailing ones", {
  v <- c(1.5, 2.5, 3.5)
  cases <- list(
    list(x = v, shape = c(2L, 3L), expect = matrix(rep(v, each = 2), 2, 3)),
    list(x = matrix(c(4, 5), 2, 1), shape = c(2L, 4L), expect = matrix(c(4, 5), 2, 4)),
    list(x = v, shape = 3L, expect = v),
    list(x = array(1:3 + 0, c(1, 3, 1)), shape = c(2L, 3L, 4L), expect = array(rep(rep(1:3, each = 2), 4) + 0, c(2, 3, 4))),
    list(x = matrix(1:6 + 0, 2, 3), shape = c(5L, 2L, 3L), expect = aperm(array(1:6 + 0, c(2, 3, 5)), c(3, 1, 2)))
  )
  for (case in cases) {
    result <- native("C_quillmere_cuda_broadcast", tensor(case$x), case$shape)
    expect_identical(fetch(result, case$shape), case$expect)
  }
  # broadcasting to the own shape copies into a new block
  same <- tensor(v)
  before <- library_bytes()
  copy <- native("C_quillmere_cuda_broadcast", same, 3L)
  expect_identical(library_bytes() - before, 24)
  expect_identical(fetch(native("C_quillmere_cuda_broadcast", upload(c(1, 2), "float32"), c(1L, 3L, 2L))),
                   c(1, 1, 1, 2, 2, 2))
  expect_identical(fetch(native("C_quillmere_cuda_broadcast", upload(c(7L, NA), "integer"), c(3L, 2L))),
                   c(7L, 7L, 7L, NA, NA, NA))
})

test_that("broadcast refuses incompatible shapes before allocating", {
  v <- tensor(c(1, 2, 3))
  m <- tensor(matrix(1:6 + 0, 2, 3))
  expect_clean_failure(native("C_quillmere_cuda_broadcast", v, c(3L, 2L)),
                       "Native CUDA tensor shapes are not broadcast-compatible.")
  expect_clean_failure(native("C_quillmere_cuda_broadcast", m, 6L),
                       "Native CUDA broadcasting supports one to 8 dimensions.")
  expect_clean_failure(native("C_quillmere_cuda_broadcast", v, c(rep(1L, 8), 3L)),
                       "Native CUDA broadcasting supports one to 8 dimensions.")
  expect_clean_failure(native("C_quillmere_cuda_broadcast", v, c(3, 1)), "`shape` must be a non-empty integer vector.")
})
