test_that("squared row norms match rowSums(x^2) and come back as a vector tensor", {
  x <- rbind(c(3, 4), c(0, 0))
  h <- tensor(x)
  norms <- row_norms(h)
  expect_identical(fetch(norms), c(25, 0))
  expect_identical(shape_of(norms), 2L)

  set.seed(11)
  y <- matrix(rnorm(300 * 7), 300, 7)
  expect_equal(fetch(row_norms(tensor(y))), base::rowSums(y^2), tolerance = 1e-14)
  one_column <- matrix(c(-2, 5, 0.5), 3, 1)
  expect_equal(fetch(row_norms(tensor(one_column))), c(4, 25, 0.25))
})

test_that("normalised rows have unit length, keep their direction, and zero rows stay zero", {
  set.seed(12)
  x <- matrix(rnorm(60 * 4), 60, 4)
  x[5, ] <- 0
  x[6, ] <- c(1e200, -3e200, 2e200, 0)    # squares overflow
  x[7, ] <- c(1e-200, 2e-200, 0, -2e-200) # squares vanish
  h <- tensor(x)
  out <- native("C_quillmere_cuda_normalize_rows", h)
  expected <- x / sqrt(base::rowSums(x^2))
  expected[5, ] <- 0
  expected[6, ] <- c(1, -3, 2, 0) / sqrt(14)
  expected[7, ] <- c(1, 2, 0, -2) / 3
  expect_equal(fetch(out, dim(x)), expected, tolerance = 1e-14)
  expect_identical(shape_of(out), dim(x))
  expect_identical(fetch(h, dim(x)), x)
})

test_that("row norm routines check the module first, then the handle, then the matrix", {
  f32 <- tensor(matrix(1:4, 2), "float32")
  int <- upload(1:4, "integer", c(2L, 2L))
  vec <- upload(c(1, 2, 3))
  cube <- upload(1:8 + 0, shape = c(2L, 2L, 2L))
  cases <- list(
    list(call = quote(row_norms(f32)), msg = "Native CUDA row norms require one float64 matrix."),
    list(call = quote(row_norms(int)), msg = "Native CUDA row norms require one float64 matrix."),
    list(call = quote(row_norms(vec)), msg = "Native CUDA row norms require one float64 matrix."),
    list(call = quote(row_norms(cube)), msg = "Native CUDA row norms require one float64 matrix."),
    list(call = quote(row_norms(1)), msg = "Expected a live quillmere native external pointer."),
    list(call = quote(native("C_quillmere_cuda_normalize_rows", f32)), msg = "Native CUDA row normalization requires one float64 matrix."),
    list(call = quote(native("C_quillmere_cuda_normalize_rows", vec)), msg = "Native CUDA row normalization requires one float64 matrix.")
  )
  for (case in cases) expect_clean_failure(eval(case$call), case$msg)
})
