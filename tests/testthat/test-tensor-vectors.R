# Vector and matrix helpers, and tensors as R objects, against base R on the same values.

grid <- matrix(c(1.5, NA, -2, 0, 6, 4, 7, 2.25, 3, 2, 8, -1), 4, 3,
               dimnames = list(c("a", "b", "c", "d"), c("u", "v", "w")))
whole <- matrix(c(4L, 1L, 9L, NA, 2L, 2L, 5L, 0L), 4, 2, dimnames = list(NULL, c("p", "q")))
series <- c(k = 3, l = 1, m = NA, n = 10, o = 6)

test_that("rev, diff, var, sd, rowsum, sweep, outer and apply give base R's answer", {
  lines <- c("rev(x)", "diff(x)", "diff(x, lag = 2)", "diff(x, differences = 2)", "diff(x, lag = 4)",
             "var(x[, 1])", "var(x[, 1], na.rm = TRUE)", "sd(x[, 2])", "var(x[1, ])", "var(x[, 2:3])",
             "rowsum(x, c(2, 1, 2, 1))", "rowsum(x, c('b', 'a', 'b', NA), na.rm = TRUE)",
             "rowsum(x, c(2, 1, 2, 1), reorder = FALSE)",
             "sweep(x, 2, c(1, 2, 3))", "sweep(x, 1, 1:4, '*')", "sweep(x, 2, 1:2)",
             "outer(x[, 2], 1:3)", "outer(1:2, x[, 3], '+')",
             "apply(x, 1, sum)", "apply(x, 2, mean, na.rm = TRUE)", "apply(x, 2, var)", "apply(x, 1, sd, na.rm = TRUE)",
             "apply(x, 2, function(v) v[1])", "apply(x, 2, max)")
  for (line in lines) expect_line_like_r(line, list(x = grid), list(x = qm_tensor(grid)))
  lines <- c("rev(x)", "diff(x)", "rowsum(x, c(1, 1, 2, 2))", "apply(x, 2, sum, na.rm = TRUE)", "var(x[, 1], na.rm = TRUE)")
  for (line in lines) expect_line_like_r(line, list(x = whole), list(x = qm_tensor(whole)))
  for (line in c("rev(x)", "diff(x)", "var(x)", "sd(x, na.rm = TRUE)", "outer(x, x)")) {
    expect_line_like_r(line, list(x = series), list(x = qm_tensor(series)))
  }
})

test_that("apply() with max, min and prod stays on the device with base R's types, names and warnings", {
  # Row b and column 2 hold only NA: with na.rm, base R warns once for each and gives -Inf or
  # Inf, which turns an integer matrix's whole answer into doubles.
  holes <- matrix(c(4L, NA, 9L, NA, NA, NA, -5L, NA, 0L), 3, dimnames = list(c("a", "b", "c"), c("u", "v", "w")))
  matrices <- list(integer = holes, double = holes * 1.5, logical = holes > 0)
  lines <- c("apply(x, 1, max, na.rm = TRUE)", "apply(x, 2, min, na.rm = TRUE)", "apply(x, 1, 'min', na.rm = TRUE)",
             "apply(x, 1, prod, na.rm = TRUE)", "apply(x, 2, prod)", "apply(x, 2, max)", "apply(x[-2, -2], 2, max)",
             "apply(x[-2, ], 1, min, na.rm = TRUE)")
  for (kind in names(matrices)) {
    for (line in lines) {
      got <- expect_line_like_r(line, list(x = matrices[[kind]]), list(x = qm_tensor(matrices[[kind]])))
      expect_true(isTRUE(got$on_device), label = paste(kind, line, "on the device"))
    }
  }
  # float32 keeps its dtype
  got <- apply(qm_tensor(grid, "float32"), 2, max, na.rm = TRUE)
  expect_identical(got@dtype, "float32")
  expect_identical(as.vector(got), as.vector(apply(grid, 2, max, na.rm = TRUE)))
})

test_that("tensors print, describe and convert like the matrices they hold", {
  tx <- qm_tensor(grid)
  expect_output(print(tx), "<quillmere_tensor float64 \\[4 x 3\\] on cuda:0>\n +u +v +w\na +1.5 6.00 +3\nb +NA 4.00")
  wide <- qm_tensor(matrix(1:300, 3))
  expect_output(print(wide), "\\.\\.\\. 94 more columns$")
  expect_output(print(qm_tensor(matrix(0, 1001, 2))), "\\.\\.\\. [0-9,]+ more rows$")
  expect_output(str(tx), "quillmere_tensor float64 \\[1:4, 1:3\\] 1.5 NA -2 0 6 4 7 2.25 3 2 \\.\\.\\.")
  expect_identical(summary(tx), summary(grid))
  expect_identical(as.integer(qm_tensor(whole)), as.integer(whole))
  expect_identical(as.logical(qm_tensor(c(0, 2, NA))), c(FALSE, TRUE, NA))
  expect_identical(as.numeric(tx), as.numeric(grid))
  expect_identical(as.data.frame(tx), as.data.frame(grid))
  expect_true(all.equal(tx, grid))
  expect_true(all.equal(grid, tx))
  expect_match(all.equal(tx, grid + 1), "Mean relative difference")
  sparse <- qm_sparse(Matrix::Matrix(diag(1, 2, 3) + 0 * grid[c(1, 3), ], sparse = TRUE))
  expect_identical(c(length(sparse), dim(sparse), nrow(sparse), ncol(sparse)), c(6L, 2L, 3L, 2L, 3L))
  expect_identical(dimnames(sparse), dimnames(grid[c(1, 3), ]))
  expect_identical(dimnames(qm_download(sparse)), dimnames(grid[c(1, 3), ]))
})

test_that("a restored tensor says its device memory was not saved; a released one says it was released", {
  tx <- qm_tensor(grid)
  restored <- unserialize(serialize(tx, NULL))
  expect_error(restored + 1, "device memory cannot be saved.*as.matrix\\(x\\)")
  expect_output(print(restored), "restored without its device memory")
  gone <- qm_tensor(1:3)
  qm_release(gone)
  expect_error(gone + 1L, "The native CUDA allocation was released.")
  expect_identical(as.matrix(tx), grid)
})

test_that("factors are refused rather than turned into codes", {
  f <- factor(c("b", "a"))
  expect_error(qm_tensor(f), "`x` is a factor")
  expect_error(qm_tensor(matrix(1:4, 2)) %*% f, "requires numeric/complex matrix/vector arguments")
  # R finds two Ops methods, warns that they are incompatible and refuses the sum
  expect_warning(expect_error(qm_tensor(1:2) + f, "non-numeric argument to binary operator"), "Incompatible methods")
})

test_that("failures on the way leave device memory where it was", {
  tx <- qm_tensor(grid)
  before <- device_memory_state()
  expect_error(tx[5, 1], "subscript out of bounds")
  expect_error(tx[1, ] <- c(1, 2), "number of items to replace is not a multiple of replacement length")
  expect_error(rowsum(tx, 1:2), "incorrect length for 'group'")
  expect_error(rowSums(qm_tensor(1:3)), "'x' must be an array of at least two dimensions")
  for (after in 0:3) {
    qsim_fail_alloc(after)
    try(tx[c(2, 4), 1:2], silent = TRUE)
    try(rowSums(tx, na.rm = TRUE), silent = TRUE)
    try(rowsum(tx, c(1, 2, 1, 2)), silent = TRUE)
    qsim_reset()
  }
  expect_memory_back(before)
})

test_that("every function that takes na.rm follows base R with NA and NaN, in each dtype", {
  doubles <- matrix(c(1.5, NA, -2, NaN, 4, 0.25, NA, 3, 8, -1, 2, 6), 4, 3)
  ints <- matrix(c(3L, NA, -1L, 0L, 7L, 2L, NA, 4L, 5L, 1L, 9L, -3L), 4, 3)
  lines <- c("rowSums(x, na.rm = TRUE)", "colSums(x, na.rm = TRUE)", "rowMeans(x, na.rm = TRUE)",
             "colMeans(x, na.rm = TRUE)", "rowSums(x)", "colMeans(x)", "sum(x, na.rm = TRUE)", "mean(x, na.rm = TRUE)",
             "max(x, na.rm = TRUE)", "min(x, na.rm = TRUE)", "range(x, na.rm = TRUE)", "prod(x, na.rm = TRUE)",
             "median(x, na.rm = TRUE)", "quantile(x, na.rm = TRUE)", "var(x[, 1], na.rm = TRUE)",
             "sd(x[, 2], na.rm = TRUE)", "apply(x, 2, mean, na.rm = TRUE)", "apply(x, 1, sum, na.rm = TRUE)",
             "qm_pmax(x[, 1], x[, 2], na.rm = TRUE)", "qm_pmin(x[, 3], x[, 2], na.rm = TRUE)")
  # float32 holds NaN for NA: base R runs on the values the tensor holds
  float32_values <- as_float32(doubles)
  float32_values[is.na(float32_values)] <- NaN
  cases <- list(list(values = doubles, tensor = qm_tensor(doubles), tolerance = 1e-12),
                list(values = float32_values, tensor = qm_tensor(doubles, "float32"), tolerance = 1e-6),
                list(values = ints, tensor = qm_tensor(ints), tolerance = 1e-12))
  for (case in cases) {
    host <- list(x = case$values, qm_pmax = base::pmax, qm_pmin = base::pmin)
    for (line in lines) {
      expect_line_like_r(line, host, list(x = case$tensor), tolerance = case$tolerance)
    }
  }
})

test_that("the classes of difference once found against base R now agree", {
  cases <- list(
    list(x = c(4L, NA, 7L), lines = c("local({x[2] <- 2.5; x})", "mean(x, na.rm = TRUE)", "sum(x, na.rm = TRUE)",
                                      "x[c(TRUE, NA, FALSE)]", "x[integer(0)]", "x[0]", "x[-1]", "x[4]", "x[1.7]",
                                      "local({x[1:2] <- 1:3; x})", "cbind(x, 1:2)", "x %% 0L")),
    list(x = c(TRUE, FALSE, FALSE), lines = c("mean(x)", "diag(x)", "cbind(x, x)", "local({x[1] <- 2.5; x})",
                                             "x %*% matrix(c(TRUE, FALSE, TRUE), 3)")),
    list(x = c(.Machine$integer.max, 1L), lines = c("sum(x)", "colSums(matrix(x, 1))")),
    list(x = c(2.5, -1, 1e20), lines = c("log(x, base = NA)", "log(x, base = NaN)", "x %% 3", "diag(x[1:1] * 0)")),
    list(x = matrix(c(1, 2, 3, 4), 2), lines = c("rowSums(x > 1)", "x %*% (x > 2)", "crossprod(x, x > 1)"))
  )
  for (case in cases) {
    for (line in case$lines) expect_line_like_r(line, list(x = case$x), list(x = qm_tensor(case$x)))
  }
  expect_identical(quillmere:::host_value(diag(qm_tensor(3, "float32"))), diag(3))
  expect_identical(diag(qm_tensor(3, "float32"))@dtype, "float32")
})
