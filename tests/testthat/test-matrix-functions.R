# crossprod/tcrossprod, diag, cbind/rbind, scale and cov/cor on tensors against base R and
# stats, on small matrices holding NA, NaN, Inf, negative values and zeros; failures of the
# device steps leave nothing behind.

# Columns: NA; NaN; Inf; zeros and negatives (complete); complete.
mixed <- matrix(c(1, NA, -2, 0, 4,
                  NaN, 3, 1, -1, 2,
                  Inf, -1, 0.5, 2, 0,
                  0, -3, 0, 2.5, -1,
                  -1, 2, 4, 8, 0.25), 5, 5)
complete <- matrix(c(1, 2, 4, 8, 3, 1, 0, -2, 2.5, 7, 6, -4), 4, 3)
ints <- matrix(c(1L, NA, -3L, 0L, 5L, 2L, 7L, -1L, 4L, 0L, 2L, 9L), 4, 3)

# Compares a tensor result with base R's: dtype, shape and values (identical for integers).
expect_base <- function(got, expected, dtype = "float64", label = "") {
  expect_s4_class(got, "quillmere_tensor")
  expect_identical(got@dtype, dtype, label = label)
  values <- if (is.null(dim(expected))) as.vector(got) else as.matrix(got)
  if (dtype == "integer") {
    expect_identical(values, expected, label = label)
  } else {
    expect_equal(values, expected, tolerance = if (dtype == "float32") 1e-6 else 1e-12, label = label)
  }
}

test_that("crossprod and tcrossprod match base R in both forms, with R operands and promotion", {
  x <- qm_tensor(mixed)
  y <- qm_tensor(complete[c(1:4, 1), ])  # 5 x 3
  z <- qm_tensor(complete[, 1:2])        # 4 x 2
  v <- qm_tensor(mixed[, 4])
  cases <- list(
    "crossprod(x)" = list(crossprod(x), crossprod(mixed)),
    "crossprod(x, y)" = list(crossprod(x, y), crossprod(mixed, complete[c(1:4, 1), ])),
    "crossprod(x, R matrix)" = list(crossprod(x, complete[c(1:4, 1), ]), crossprod(mixed, complete[c(1:4, 1), ])),
    "crossprod(R matrix, x)" = list(crossprod(complete[c(1:4, 1), ], x), crossprod(complete[c(1:4, 1), ], mixed)),
    "crossprod(vector)" = list(crossprod(v), crossprod(mixed[, 4])),
    "crossprod(vector, x)" = list(crossprod(v, x), crossprod(mixed[, 4], mixed)),
    "tcrossprod(x)" = list(tcrossprod(x), tcrossprod(mixed)),
    "tcrossprod(y, R matrix)" = list(tcrossprod(y, complete), tcrossprod(complete[c(1:4, 1), ], complete)),
    "tcrossprod(z, x[1:2 cols])" = list(tcrossprod(z, qm_tensor(mixed[, 1:2])), tcrossprod(complete[, 1:2], mixed[, 1:2])),
    "tcrossprod(vector)" = list(tcrossprod(v), tcrossprod(mixed[, 4])),
    "crossprod(integer)" = list(crossprod(qm_tensor(ints)), crossprod(ints)),
    "tcrossprod(integer, double)" = list(tcrossprod(qm_tensor(ints), qm_tensor(complete)), tcrossprod(ints, complete))
  )
  for (name in names(cases)) expect_base(cases[[name]][[1]], cases[[name]][[2]], label = name)
  c32 <- as_float32(complete)
  expect_base(crossprod(qm_tensor(complete, "float32")), crossprod(c32), "float32", "crossprod(float32)")
  expect_base(tcrossprod(qm_tensor(complete, "float32"), qm_tensor(complete[1:2, ], "float32")),
              tcrossprod(c32, c32[1:2, ]), "float32", "tcrossprod(float32, float32)")
  # One float32 operand with a float64 one multiplies in float64.
  expect_base(crossprod(qm_tensor(complete, "float32"), qm_tensor(complete)), crossprod(c32, complete),
              label = "crossprod(float32, float64)")
  expect_error(crossprod(x, z), "^non-conformable arguments$")
  expect_error(tcrossprod(x, z), "^non-conformable arguments$")
  # Non-tensors still reach base R and the Matrix package.
  expect_identical(crossprod(complete), base::crossprod(complete))
  sparse <- Matrix::Matrix(complete, sparse = TRUE)
  expect_equal(as.matrix(crossprod(sparse)), crossprod(complete))
  expect_equal(as.matrix(tcrossprod(sparse, complete)), tcrossprod(complete), ignore_attr = TRUE)
})

test_that("crossprod hands the transpose to cuBLAS: no transposed copy is made", {
  x <- qm_tensor(complete)
  before <- qsim_launches("quillmere_transpose_f64")
  result <- tcrossprod(crossprod(x), x)
  expect_identical(qsim_launches("quillmere_transpose_f64"), before)
  expect_equal(as.matrix(result), tcrossprod(crossprod(complete), complete), tolerance = 1e-12)
})

test_that("diag gathers the diagonal with the tensor's dtype; other arguments reach base R", {
  expect_base(diag(qm_tensor(mixed)), diag(mixed), label = "square")
  expect_base(diag(qm_tensor(ints)), diag(ints), "integer", "tall integer")
  expect_base(diag(qm_tensor(t(complete))), diag(t(complete)), label = "wide")
  expect_base(diag(qm_tensor(complete, "float32")), as_float32(diag(complete)), "float32", "float32")
  expect_base(diag(qm_tensor(matrix(5, 1, 3))), 5, label = "one row")
  expect_base(diag(qm_tensor(c(2, NA, -Inf, 0))), diag(c(2, NA, -Inf, 0)), label = "vector")
  expect_base(diag(qm_tensor(c(3L, NA))), diag(c(3L, NA)), "integer", "integer vector")
  expect_base(diag(qm_tensor(3L)), diag(3L), label = "identity")
  expect_error(diag(qm_tensor(array(1, c(2, 2, 2)))), "'x' is an array, but not one-dimensional.")
  expect_equal(diag(Matrix::Diagonal(3, 2)), c(2, 2, 2))
  expect_identical(diag(3), base::diag(3))
  expect_identical(diag(c(2, 3), 2, 3), base::diag(c(2, 3), 2, 3))
  expect_identical(diag(complete), base::diag(complete))
})

test_that("cbind and rbind dispatch to tensors and copy as base R binds, promoting as R does", {
  x <- qm_tensor(mixed[1:4, 1:3])
  i <- qm_tensor(ints)
  cases <- list(
    "cbind(x, x)" = list(cbind(x, x), cbind(mixed[1:4, 1:3], mixed[1:4, 1:3]), "float64"),
    "cbind(int, int)" = list(cbind(i, i[1:4]), cbind(ints, ints[1:4]), "integer"),
    "cbind(int, double)" = list(cbind(i, x), cbind(ints, mixed[1:4, 1:3]), "float64"),
    "cbind(R matrix, tensor)" = list(cbind(complete, i), cbind(complete, ints), "float64"),
    "cbind(int, R vectors)" = list(cbind(i, 1:2, NA, TRUE), cbind(ints, 1:2, NA, TRUE), "integer"),
    "cbind(NULL, x, 0.5)" = list(cbind(NULL, x, 0.5), cbind(NULL, mixed[1:4, 1:3], 0.5), "float64"),
    "rbind(x, x)" = list(rbind(x, x), rbind(mixed[1:4, 1:3], mixed[1:4, 1:3]), "float64"),
    "rbind(int, R vector, int)" = list(rbind(i, c(-1L, NA, 1L), i), rbind(ints, c(-1L, NA, 1L), ints), "integer"),
    "rbind(tensor vector, double)" = list(rbind(qm_tensor(c(1, NaN, Inf)), x), rbind(c(1, NaN, Inf), mixed[1:4, 1:3]), "float64"),
    "rbind(R matrix, int)" = list(rbind(matrix(0, 1, 3), i), rbind(matrix(0, 1, 3), ints), "float64")
  )
  for (name in names(cases)) expect_base(cases[[name]][[1]], cases[[name]][[2]], cases[[name]][[3]], name)
  f <- qm_tensor(complete, "float32")
  expect_base(rbind(f, f), as_float32(rbind(complete, complete)), "float32", "rbind(float32, float32)")
  expect_base(cbind(f, 2), as_float32(cbind(complete, 2)), "float32", "cbind(float32, number)")
  expect_base(cbind(f, x), cbind(as_float32(complete), mixed[1:4, 1:3]), "float64", "cbind(float32, float64)")
  # Tall parts are copied in chunks of rows over several blocks, the last one partly filled,
  # at row and column offsets.
  tall <- matrix(rnorm(3001 * 2), 3001)
  tall[3001, 2] <- NA
  t64 <- qm_tensor(tall)
  expect_base(cbind(t64, qm_tensor(tall[, 1]), t64), cbind(tall, tall[, 1], tall), "float64", "cbind(tall)")
  expect_base(rbind(t64, t64[1:5, ]), rbind(tall, tall[1:5, ]), "float64", "rbind(tall)")
  expect_base(cbind(qm_tensor(tall, "float32"), 1), as_float32(cbind(tall, 1)), "float32", "cbind(tall float32)")
  # NA stays NA, not just any NaN: the values are copied bit for bit.
  expect_identical(is.na(as.matrix(cbind(x, x))) & !is.nan(as.matrix(cbind(x, x))),
                   is.na(cbind(mixed[1:4, 1:3], mixed[1:4, 1:3])) & !is.nan(cbind(mixed[1:4, 1:3], mixed[1:4, 1:3])))
  expect_warning(got <- cbind(i, 1:3), "number of rows of result is not a multiple of vector length \\(arg 2\\)")
  expect_identical(as.matrix(got), suppressWarnings(cbind(ints, 1:3)))
  expect_error(cbind(x, qm_tensor(complete[1:3, ])), "number of rows of matrices must match \\(see arg 2\\)")
  expect_error(rbind(x, qm_tensor(ints[, 1:2])), "number of columns of matrices must match \\(see arg 2\\)")
  expect_error(cbind(x, "a"), "Tensors bind only with tensors, numbers and logical values.")
})

test_that("cbind and rbind name the shared extent from the part base R names it from", {
  # the first part with names of the extent's length wins, a matrix or a vector; unless a
  # matrix has names along the extent, a named vector longer than it stops every vector
  # from naming it
  host <- list(a = matrix(1:6, 3), b = matrix(1:6, 3, dimnames = list(c("r1", "r2", "r3"), c("B1", "B2"))),
               v2 = c(p = 1, q = 2), v3 = c(s = 1, t = 2, u = 3), v4 = c(w = 1, x = 2, y = 3, z = 4), u3 = c(7, 8, 9))
  tensors <- lapply(host, qm_tensor)
  lines <- c("rbind(a, v2)", "rbind(a, v3, v2)", "rbind(a, v2, v3)", "rbind(a, u3, v2)", "rbind(v2, b)",
             "rbind(v3, b, v2)", "rbind(v2, v3)", "rbind(v2, v4, u3)", "cbind(a, v3)", "cbind(v4, a, v3)",
             "cbind(first = v4, b)", "cbind(a, v2, v3)", "rbind(v2, v3, b)", "rbind(v3, v2, b)")
  for (line in lines) {
    expect_line_like_r(line, host, tensors)
    expect_line_like_r(line, host, replace(tensors, c("v2", "v3", "u3", "v4"), host[c("v2", "v3", "u3", "v4")]))
  }
})

test_that("scale matches base R for every centre and scale setting, attributes included", {
  center <- c(1, -2, 0.5, NA, 4)
  spread <- c(2, 0, 1, -1, 0.5)
  settings <- list(TRUE, FALSE, center, as.integer(c(1, 2, 3, 4, 5)))
  for (data in list(mixed, ints[, 1:3])) {
    for (ci in seq_along(settings)) for (si in seq_along(settings)) {
      p <- ncol(data)
      cen <- settings[[ci]]
      sca <- if (si == 3) spread else settings[[si]]
      if (!is.logical(cen)) cen <- cen[seq_len(p)]
      if (!is.logical(sca)) sca <- sca[seq_len(p)]
      label <- sprintf("scale(%s, center = %s, scale = %s)", typeof(data), deparse(cen), deparse(sca))
      expected <- scale(data, center = cen, scale = sca)
      got <- scale(qm_tensor(data), center = cen, scale = sca)
      if (isFALSE(cen) && isFALSE(sca)) {
        expect_identical(as.matrix(got), data, label = label)
        next
      }
      expect_base(got, expected, label = label)  # the values with base R's "scaled:" attributes
      expect_equal(attr(got, "scaled:center"), attr(expected, "scaled:center"), tolerance = 1e-12, label = label)
      expect_equal(attr(got, "scaled:scale"), attr(expected, "scaled:scale"), tolerance = 1e-12, label = label)
    }
  }
  s32 <- scale(qm_tensor(complete, "float32"))
  ref32 <- scale(as_float32(complete))
  expect_identical(s32@dtype, "float32")
  expect_equal(as.matrix(s32), as_float32(unname(`attributes<-`(ref32, list(dim = dim(ref32))))), tolerance = 1e-6,
               ignore_attr = TRUE)
  expect_equal(attr(s32, "scaled:scale"), attr(ref32, "scaled:scale"), tolerance = 1e-12)
  expect_equal(as.matrix(scale(qm_tensor(c(1, 5, NA, 2)))), unname(scale(c(1, 5, NA, 2))), ignore_attr = TRUE)
  expect_error(scale(qm_tensor(complete), center = 1:2), "length of 'center' must equal the number of columns of 'x'")
  expect_error(scale(qm_tensor(complete), scale = 1), "length of 'scale' must equal the number of columns of 'x'")
})

test_that("cov and cor match stats with use = \"everything\", NA, NaN, Inf and constant columns", {
  constant <- cbind(complete, 5)
  cases <- list(
    "cov(complete)" = list(cov(qm_tensor(complete)), cov(complete)),
    "cor(complete)" = list(cor(qm_tensor(complete)), cor(complete)),
    "cov(mixed)" = list(cov(qm_tensor(mixed)), cov(mixed)),
    "cor(mixed)" = list(cor(qm_tensor(mixed)), cor(mixed)),
    "cov(integer with NA)" = list(cov(qm_tensor(ints)), cov(ints)),
    "cor(integer with NA)" = list(cor(qm_tensor(ints)), cor(ints)),
    "cov(constant column)" = list(cov(qm_tensor(constant)), cov(constant)),
    "cov(one row)" = list(cov(qm_tensor(complete[1, , drop = FALSE])), cov(complete[1, , drop = FALSE]))
  )
  for (name in names(cases)) expect_base(cases[[name]][[1]], cases[[name]][[2]], label = name)
  # NA entries are R's NA, not NaN, where base R gives NA.
  got <- as.matrix(cor(qm_tensor(mixed)))
  expect_identical(is.nan(got), is.nan(cor(mixed)))
  expect_warning(got <- cor(qm_tensor(constant)), "the standard deviation is zero")
  expect_base(got, suppressWarnings(cor(constant)), label = "cor(constant column)")
  # base R warns only when a pair of complete columns meets a zero standard deviation
  for (quiet in list(matrix(1, 3, 1), cbind(1, c(1, NA, 2)))) {
    expect_no_warning(got <- cor(qm_tensor(quiet)))
    expect_base(got, cor(quiet), label = "cor without a warning")
  }
  expect_base(cor(qm_tensor(complete, "float32")), cor(as_float32(complete)), "float32", "cor(float32)")
  # Non-tensors reach stats with every argument.
  expect_identical(cor(complete, method = "spearman"), stats::cor(complete, method = "spearman"))
  expect_identical(cov(mixed, use = "complete.obs"), stats::cov(mixed, use = "complete.obs"))
  expect_error(cov(qm_tensor(complete), use = "complete.obs"), "For tensors, `use` must be \"everything\".")
  expect_error(cor(qm_tensor(complete), method = "kendall"), "For tensors, `method` must be \"pearson\".")
  expect_error(cov(qm_tensor(1:3)), "supply both 'x' and 'y' or a matrix-like 'x'")
})

test_that("scale() and cov() of tall matrices sum their columns in parts like base R", {
  # 2,500 rows: parts folded twice; 60,000 x 40: parts that take several rounds of rows.
  # Missing values sit in different parts and rounds of different columns.
  set.seed(95)
  for (size in list(c(2500, 3), c(60000, 40))) {
    x <- matrix(rnorm(size[1] * size[2], mean = 3), size[1], size[2])
    holes <- x
    holes[cbind(c(1, size[1], size[1] %/% 2), c(1, 2, size[2]))] <- c(NA, NaN, NA)
    label <- sprintf("%d x %d", size[1], size[2])
    for (data in list(x, holes)) {
      expected <- scale(data)
      got <- scale(qm_tensor(data))
      expect_equal(attr(got, "scaled:center"), attr(expected, "scaled:center"), tolerance = 1e-13, label = label)
      expect_equal(attr(got, "scaled:scale"), attr(expected, "scaled:scale"), tolerance = 1e-13, label = label)
      expect_equal(as.matrix(got), unname(`attributes<-`(expected, list(dim = dim(expected)))), tolerance = 1e-12,
                   ignore_attr = TRUE, label = label)
    }
    expect_base(cov(qm_tensor(x)), cov(x), label = paste("cov", label))
    expect_base(cov(qm_tensor(holes)), cov(holes), label = paste("cov with missing values", label))
  }
})

oom <- "CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
launch_failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
bad_copy <- "CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument"

test_that("every allocation, copy, launch and cuBLAS failure of the matrix functions is cleaned up", {
  f64 <- tensor(complete)
  f32 <- tensor(complete, "float32")
  i32 <- tensor(ints, "integer")
  fails <- function(arm, call, message) expect_clean_failure({ arm(); eval(call) }, message)
  alloc <- function(k) function() qsim_fail_alloc(k, 2L)
  launch <- function(k) function() qsim_fail_launch(k, 719L)
  copy <- function(k) function() qsim_fail_copy(k, 1L)

  for (call in list(quote(native("C_quillmere_cuda_crossprod", f64, f64, TRUE)),
                    quote(native("C_quillmere_cuda_crossprod", f32, f32, FALSE)))) {
    fails(alloc(0L), call, paste0("cuMemAlloc: ", oom))
  }
  fails(function() qsim_fail_blas(0L, 13L), quote(native("C_quillmere_cuda_crossprod", f64, f64, TRUE)),
        "cublasDgemm(crossprod): cuBLAS error 13")
  fails(function() qsim_fail_blas(0L, 14L), quote(native("C_quillmere_cuda_crossprod", f32, f32, FALSE)),
        "cublasSgemm(crossprod): cuBLAS error 14")

  # scale: centre, scale and result blocks; the two column passes (partial sums, with no
  # fold at four rows, then the moments) and the standardising pass
  computed <- quote(native("C_quillmere_cuda_scale", f64, TRUE, TRUE))
  for (k in 0:2) fails(alloc(k), computed, paste0("cuMemAlloc: ", oom))
  kernels <- c("quillmere_column_partials_f64", "quillmere_column_moments_f64", "quillmere_column_partials_f64",
               "quillmere_column_moments_f64", "quillmere_center_scale_f64")
  for (k in seq_along(kernels)) fails(launch(k - 1L), computed, paste0(kernels[k], ": ", launch_failed))
  fails(copy(0L), computed, paste0("cuMemcpyDtoH(scale center): ", bad_copy))
  fails(copy(1L), computed, paste0("cuMemcpyDtoH(scale scale): ", bad_copy))
  given <- quote(native("C_quillmere_cuda_scale", f64, c(1, 2, 3), FALSE))
  fails(copy(0L), given, paste0("cuMemcpyHtoD(scale center): ", bad_copy))
  fails(launch(0L), given, paste0("quillmere_fill_f64: ", launch_failed))

  # cov/cor: means, counts, ones, centred copy, cross products, flags, result
  for (correlation in c(FALSE, TRUE)) {
    call <- substitute(native("C_quillmere_cuda_covariance", f64, flag), list(flag = correlation))
    for (k in 0:6) fails(alloc(k), call, paste0("cuMemAlloc: ", oom))
    kernels <- c("quillmere_column_partials_f64", "quillmere_column_moments_f64", "quillmere_fill_f64",
                 "quillmere_center_scale_f64", "quillmere_covariance_finish_f64")
    for (k in seq_along(kernels)) fails(launch(k - 1L), call, paste0(kernels[k], ": ", launch_failed))
    fails(function() qsim_fail_blas(0L, 13L), call, "cublasDgemm(covariance): cuBLAS error 13")
    fails(copy(0L), call, paste0("cuMemcpyDtoH(covariance column flags): ", bad_copy))
  }

  bind <- quote(native("C_quillmere_cuda_bind", list(i32, i32, i32), FALSE))
  fails(alloc(0L), bind, paste0("cuMemAlloc: ", oom))
  fails(launch(2L), bind, paste0("quillmere_copy_block_b32: ", launch_failed))
  fails(launch(1L), quote(native("C_quillmere_cuda_bind", list(f64, f64), FALSE)),
        paste0("quillmere_copy_block_b64: ", launch_failed))
  # side by side, each part is one device-to-device copy into the result
  fails(copy(1L), quote(native("C_quillmere_cuda_bind", list(f64, f64, f64), TRUE)),
        paste0("cuMemcpyDtoD(bind): ", bad_copy))
})

test_that("the routines refuse what the R layer never passes", {
  f64 <- tensor(complete)
  i32 <- tensor(ints, "integer")
  expect_clean_failure(native("C_quillmere_cuda_crossprod", f64, i32, TRUE),
                       "Native CUDA crossprod requires matching float32 or float64 tensors.")
  expect_clean_failure(native("C_quillmere_cuda_crossprod", f64, tensor(1:3 + 0), TRUE),
                       "Native CUDA matrix dimensions are not conformable.")
  expect_clean_failure(native("C_quillmere_cuda_scale", i32, TRUE, TRUE), "Native CUDA scale requires one float64 matrix.")
  expect_clean_failure(native("C_quillmere_cuda_scale", f64, c(1, 2), TRUE),
                       "`center` must be TRUE, FALSE or one number per column.")
  expect_clean_failure(native("C_quillmere_cuda_scale", f64, TRUE, NA), "`scale` must be TRUE, FALSE or one number per column.")
  expect_clean_failure(native("C_quillmere_cuda_covariance", tensor(matrix(1, 1, 2)), TRUE),
                       "Native CUDA covariance requires at least two rows.")
  expect_clean_failure(native("C_quillmere_cuda_bind", list(f64, i32), TRUE), "Native CUDA bind requires tensors of one dtype.")
  expect_clean_failure(native("C_quillmere_cuda_bind", list(f64, tensor(matrix(1, 3, 3))), TRUE),
                       "Native CUDA cbind requires matrices with the same number of rows.")
  expect_clean_failure(native("C_quillmere_cuda_bind", list(), TRUE), "Native CUDA bind requires a non-empty list of tensors.")
})
