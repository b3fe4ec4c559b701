# The R interface to dense tensors, against base R.

test_that("device state functions report the stack and memory", {
  expect_true(qm_available())
  expect_identical(qm_diagnostics()$reason, "cuda_available")
  memory <- qm_memory()
  expect_named(memory, c("free", "total", "used", "current", "peak", "pool"))
  expect_identical(memory$used, memory$total - memory$free)
  expect_true(qm_synchronize())
})

test_that("the package loads without a GPU and loads its kernels on first need", {
  out <- in_fresh_r(function() {
    without <- list(available = qm_available(), reason = qm_diagnostics()$reason,
                    error = tryCatch(qm_tensor(1:3), error = conditionMessage))
    Sys.setenv(QUILLMERE_CUDA_DRIVER_PATH = sim_file("libcuda.so.1"),
               QUILLMERE_CUBLAS_PATH = sim_file("libcublas.so.12"))
    x <- qm_tensor(matrix(1:6 + 0.5, 2, 3))
    list(without = without, t = as.matrix(t(x)))
  })
  expect_identical(out$without, list(available = FALSE, reason = "driver_unavailable",
                                     error = "The NVIDIA CUDA Driver library could not be loaded."))
  expect_identical(out$t, t(matrix(1:6 + 0.5, 2, 3)))
})

test_that("tensors keep R's shapes and types on the way up and down", {
  cases <- list(c(1.5, NA, -Inf), matrix(1:6, 2, 3), array(c(TRUE, FALSE, NA, TRUE), c(2, 1, 2)))
  for (x in cases) {
    h <- qm_tensor(x)
    expect_identical(dim(h), dim(x))
    expect_identical(length(h), length(x))
    back <- as.array(h)
    expected <- if (is.null(dim(x))) array(x, length(x)) else x
    expect_identical(back, expected)
    expect_identical(as.vector(h), as.vector(x))
  }
  expect_identical(qm_tensor(matrix(1:4, 2))@dtype, "integer")
  expect_identical(as.matrix(qm_tensor(c(0.1, 0.2), "float32")), matrix(as_float32(c(0.1, 0.2)), 2, 1))
  expect_output(print(qm_tensor(matrix(1:6 + 0.5, 2, 3))), "<quillmere_tensor float64 \\[2 x 3\\] on cuda:0>\n +\\[,1\\] \\[,2\\] \\[,3\\]\n\\[1,\\] +1.5 +3.5 +5.5")
  expect_error(qm_tensor("a"), "must be a non-empty numeric")
  h <- qm_tensor(1:3)
  qm_release(h)
  expect_error(as.vector(h), "The native CUDA allocation was released.")
})

test_that("casts, reshapes, transposes and broadcasts match base R", {
  m <- matrix(c(1.7, -2.2, 3.9, NA, 5, 6.5), 2, 3)
  x <- qm_tensor(m)
  expect_identical(as.matrix(qm_cast(x, "integer")), suppressWarnings(matrix(as.integer(m), 2, 3)))
  before <- library_bytes()
  y <- x
  dim(y) <- c(3, 2)
  expect_identical(library_bytes(), before)
  expect_identical(as.matrix(y), matrix(m, 3, 2))
  dim(y) <- NULL
  expect_null(dim(y))
  expect_identical(as.matrix(t(x)), t(m))
  expect_identical(as.matrix(t(qm_tensor(1:3 + 0))), t(1:3 + 0))
  expect_identical(as.array(qm_broadcast(qm_tensor(c(1, 2)), c(3, 2))), matrix(rep(c(1, 2), each = 3), 3, 2))
})

test_that("arithmetic follows R: recycling, integer promotion, equal lengths", {
  a <- matrix(c(1, -2, 3.5, 0, NA, 8), 2, 3)
  b <- matrix(c(2, 4, -1, 0.5, 3, NaN), 2, 3)
  ta <- qm_tensor(a)
  tb <- qm_tensor(b)
  i <- matrix(1:6, 2, 3)
  ti <- qm_tensor(i)
  for (op in c("+", "-", "*", "/", "^")) {
    f <- get(op)
    expect_equal(as.matrix(f(ta, tb)), f(a, b), tolerance = 1e-14, label = op)
    expect_equal(as.matrix(f(ta, 2)), f(a, 2), tolerance = 1e-14, label = op)
    expect_equal(as.matrix(f(3, ta)), f(3, a), tolerance = 1e-14, label = op)
    expect_equal(as.matrix(f(ti, ti)), f(i, i), tolerance = 1e-14, label = op)
    expect_equal(as.matrix(f(ti, ta)), f(i, a), tolerance = 1e-14, label = op)
    expect_equal(as.matrix(f(ta, qm_tensor(1:6 + 0))), f(a, 1:6), tolerance = 1e-14, label = op)
  }
  expect_identical(as.matrix(-ta), -a)
  expect_equal(as.matrix(qm_tensor(a, "float32") * 2), as_float32(a) * 2, tolerance = 1e-6)
  expect_equal(as.matrix(ta + qm_tensor(c(1, 2))), a + c(1, 2), tolerance = 1e-14)
  expect_identical(as.matrix(ta > tb), a > b)
})

test_that("sums and means match base R and keep integers integer", {
  x <- matrix(c(1.5, 2, -3, 4, 5.25, 6), 2, 3)
  tx <- qm_tensor(x)
  expect_equal(as.vector(sum(tx)), sum(x))
  expect_equal(as.vector(mean(tx)), mean(x))
  expect_equal(as.vector(rowSums(tx)), rowSums(x))
  expect_equal(as.vector(colSums(tx)), colSums(x))
  expect_equal(as.vector(rowMeans(tx)), rowMeans(x))
  expect_equal(as.vector(colMeans(tx)), colMeans(x))
  expect_identical(dim(qm_reduce(tx, 1, keepdim = TRUE)), c(1L, 3L))
  expect_identical(as.vector(colSums(qm_tensor(matrix(1:6, 2, 3)))), base::colSums(matrix(1:6, 2, 3)))
  # the base functions still work on R matrices while the package is attached
  expect_identical(rowSums(x), base::rowSums(x))
  expect_identical(colMeans(x), base::colMeans(x))
})

test_that("indexing and replacement match `[` and `[<-` without touching the original", {
  x <- c(10, 20, 30, 40, 50)
  tx <- qm_tensor(x)
  expect_identical(as.vector(tx[2:4]), x[2:4])
  expect_identical(as.vector(tx[c(5, 1, 1)]), x[c(5, 1, 1)])
  expect_identical(as.vector(tx[c(TRUE, FALSE)]), x[c(TRUE, FALSE)])
  ty <- tx
  ty[c(1, 5)] <- c(-1, -5)
  expected <- x
  expected[c(1, 5)] <- c(-1, -5)
  expect_identical(as.vector(ty), expected)
  expect_identical(as.vector(tx), x)
  ty[2:3] <- 0
  expect_identical(as.vector(ty)[2:3], c(0, 0))
  expect_identical(as.vector(tx[6]), x[6])
  expect_identical(qm_validate(qm_tensor(matrix(c(1, 2, 5, 5), 2))), list(finite = TRUE, constant = TRUE))
})

test_that("an allocation that fails for lack of memory is retried after garbage collection", {
  gc()
  qsim_reset()
  on.exit(qsim_reset())
  local({
    garbage <- qm_tensor(rnorm(1000))
    NULL
  })
  used <- qm_memory()$used
  qsim_set_device(memory_bytes = used + 4000)
  fresh <- qm_tensor(rnorm(1000))
  expect_identical(length(fresh), 1000L)
  qm_release(fresh)
})
