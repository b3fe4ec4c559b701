# Float64 and float32 matrix products against base R's %*%.

test_that("products match %*% in both float types, outer and inner products included", {
  set.seed(11)
  cases <- list(
    rectangular = list(matrix(rnorm(12), 3, 4), matrix(rnorm(20), 4, 5)),
    outer = list(matrix(rnorm(4), 4, 1), matrix(rnorm(3), 1, 3)),
    inner = list(matrix(rnorm(6), 1, 6), matrix(rnorm(6), 6, 1)),
    tall = list(matrix(rnorm(600), 200, 3), matrix(rnorm(6), 3, 2))
  )
  for (name in names(cases)) {
    a <- cases[[name]][[1]]
    b <- cases[[name]][[2]]
    expected <- a %*% b
    product <- native("C_quillmere_cuda_matmul", tensor(a), tensor(b))
    expect_equal(fetch(product, dim(expected)), expected, tolerance = 1e-13, label = name)
    expect_device_shape(product, dim(expected))

    a32 <- as_float32(a)
    b32 <- as_float32(b)
    product32 <- native("C_quillmere_cuda_matmul", tensor(a, "float32"), tensor(b, "float32"))
    # float32 accumulation: each value is within a few float32 ulps of the sum of |terms|
    bound <- (ncol(a) + 2) * 2^-24 * (abs(a32) %*% abs(b32))
    expect_true(all(abs(fetch(product32, dim(expected)) - a32 %*% b32) <= bound), label = name)
    expect_device_shape(product32, dim(expected))
  }
})

test_that("views are multiplied through their own data, not their storage's start", {
  x <- upload(as.double(1:30))
  a <- native("C_quillmere_cuda_gather", x, 3:14, c(3L, 4L))  # one ascending run: a view at an offset
  b <- native("C_quillmere_cuda_reshape", upload(as.double(1:8)), c(4L, 2L))
  before <- qsim_live()$count
  product <- native("C_quillmere_cuda_matmul", a, b)
  expect_identical(qsim_live()$count, before + 1L)  # only the result was allocated
  expect_equal(fetch(product, c(3, 2)), matrix(3:14, 3) %*% matrix(1:8, 4))
})

test_that("operand errors come in order: handles, dtypes, then shapes", {
  f64 <- tensor(matrix(1, 2, 3))
  f32 <- tensor(matrix(1, 3, 2), "float32")
  int <- tensor(matrix(1:6, 3, 2), "integer")
  vector3 <- upload(c(1, 2, 3))
  vector32 <- upload(c(1, 2, 3), "float32")
  released <- tensor(matrix(1, 2, 2))
  native("C_quillmere_cuda_release", released)
  dtype <- "Native CUDA matmul requires matching float32 or float64 tensors."
  dims <- "Native CUDA matrix dimensions are not conformable."
  cases <- list(
    list(released, int, "The native CUDA allocation was released."),
    list(f64, released, "The native CUDA allocation was released."),
    list(int, int, dtype),
    list(f32, f64, dtype),
    list(vector32, f64, dtype),  # mixed dtypes are refused before the shape is looked at
    list(f64, vector3, dims),   # no promotion of a vector to a matrix
    list(vector3, tensor(matrix(1, 3, 1)), dims),
    list(f64, f64, dims),
    list(f32, f32, dims)
  )
  for (case in cases) {
    expect_clean_failure(native("C_quillmere_cuda_matmul", case[[1]], case[[2]]), case[[3]])
  }
})

test_that("the product needs no kernel module, while the SVD and PCA do", {
  out <- in_fresh_r(function() {
    a <- matrix(c(1, 2, 3, 4, 5, 6), 2)
    b <- matrix(c(1, 0, -1, 2, 1, 0), 3)
    square <- tensor(matrix(c(2, 1, 1, 3), 2))  # needs no transposition before gesvd
    list(product = fetch(native("C_quillmere_cuda_matmul", tensor(a), tensor(b)), c(2, 2)),
         expected = a %*% b,
         svd = error_of(quillmere:::C_quillmere_cuda_svd, square, 1L, 1L),
         pca = error_of(quillmere:::C_quillmere_cuda_pca, square, 1L, TRUE, FALSE))
  }, env = simulator_env)
  expect_identical(out$product, out$expected)
  expect_identical(out$svd, "The quillmere PTX module has not been loaded.")
  expect_identical(out$pca, "The quillmere PTX module has not been loaded.")
})
