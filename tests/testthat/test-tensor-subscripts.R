# Indexing, names and margins of tensors against base R on the same values: one line of R
# code at a time, the result's values, type, dims, names, warnings and errors compared.

named <- matrix(c(1.5, NA, -2, 0, NaN, 4, 7, -Inf, 3, 2, 8, -1), 3, 4,
                dimnames = list(c("a", "b", "c"), c("w", "x", "y", "z")))
counts <- matrix(c(3L, NA, -1L, 0L, 7L, 2L, 0L, -4L, .Machine$integer.max, 1L, 5L, 6L), 4, 3)
flags <- c(TRUE, NA, FALSE, TRUE)
vec <- c(p = 2.5, q = -1, r = NA, s = 4)

subscript_lines <- c(
  # two subscripts: every kind, drop, and base R's errors
  "x[2, ]", "x[, 3]", "x[-1, ]", "x[, -c(1, 4)]", "x[c(TRUE, FALSE), ]", "x[, c(TRUE, NA)]",
  "x['b', c('y', 'w')]", "x[2, 3]", "x[2, , drop = FALSE]", "x[, 2, drop = FALSE]", "x[0, ]", "x[, 0]",
  "x[c(3, 1, 3), 2:3]", "x[NA, 1]", "x[4, ]", "x[, 'nope']", "x[c(-1, 2), ]", "x[1, 2, 3]",
  "x[c(TRUE, FALSE, TRUE, TRUE), ]", "x[2.9, 1.2]",
  # one subscript: linear positions, names, an index matrix
  "x[5]", "x[13]", "x[0]", "x[-1]", "x[c(-2, -20)]", "x[1.7]", "x[integer(0)]", "x[NA]", "x[c(TRUE, NA, FALSE)]",
  "x[cbind(c(1, 3), c(4, 2))]", "x[cbind(c('a', 'c'), c('z', 'x'))]", "x[is.na(x)]", "x[]",
  # replacement, with recycling, promotion and R's warnings and errors
  "local({x[2, ] <- c(10, 20); x})", "local({x[, 'y'] <- 0; x})", "local({x[c(1, 1), 1] <- c(5, 6); x})",
  "local({x[1:5] <- c(1, 2); x})", "local({x[2, ] <- c(1, 2, 3); x})", "local({x[x > 1] <- 0; x})",
  "local({x[cbind(1:2, 3:4)] <- c(-8, -9); x})", "local({x[] <- 0; x})", "local({x[5, 1] <- 1; x})",
  "local({x[-1, -1] <- 100; x})", "local({x[2] <- integer(0); x})",
  # an NA row or column: skipped for one value, refused for several even where nothing is selected
  "local({x[NA, 1] <- 5; x})", "local({x[c(NA, 2), 1] <- c(5, 6); x})", "local({x[integer(0), NA] <- c(5, 6); x})",
  "local({x[NA, -(1:4)] <- c(5, 6); x})", "local({x[c(NA, 2), 0] <- numeric(0); x})",
  # head, tail, and names through operations
  "head(x, 2)", "tail(x, 2)", "head(x, -2)", "t(x)", "x + 1", "-x", "x > 0", "abs(x)", "is.na(x)", "round(x)",
  "x %*% t(x)", "crossprod(x)", "tcrossprod(x)", "cbind(x, extra = 9)", "rbind(x, x)", "diag(x[, 1:3])",
  "dimnames(x)", "rownames(x)", "colnames(x)", "names(x)", "local({rownames(x) <- NULL; x})",
  "local({colnames(x) <- 1:4; dimnames(x)})", "local({dimnames(x) <- list(1:2, NULL); x})",
  # margins with and without na.rm
  "rowSums(x)", "colSums(x, na.rm = TRUE)", "rowMeans(x, na.rm = TRUE)", "colMeans(x)"
)

test_that("subscripts, names and margins of a float64 matrix follow base R", {
  tx <- qm_tensor(named)
  before <- device_memory_state()
  for (line in subscript_lines) expect_line_like_r(line, list(x = named), list(x = tx))
  expect_memory_back(before)
})

test_that("integer and logical tensors keep base R's types under indexing and margins", {
  lines <- c("x[2, ]", "x[5]", "local({x[2] <- 2.5; x})", "local({x[1, ] <- TRUE; x})", "local({x[3] <- 9L; x})",
             "rowSums(x)", "colMeans(x, na.rm = TRUE)", "rowMeans(x)", "x[x > 2]", "cbind(x, 1L)", "mean(x)",
             "sum(x)", "sum(x, na.rm = TRUE)", "head(x, 1)", "local({x[14] <- 1L; x})")
  for (line in lines) expect_line_like_r(line, list(x = counts), list(x = qm_tensor(counts)))
  lines <- c("x[2]", "x[c(TRUE, FALSE)]", "local({x[1] <- 2.5; x})", "local({x[2] <- FALSE; x})",
             "local({x[7] <- TRUE; x})", "mean(x, na.rm = TRUE)", "mean(x)", "cbind(x, x)", "diag(x)", "rev(x)",
             "x[-1]", "x[c(-1, -2)]", "local({x[c(TRUE, NA)] <- FALSE; x})")
  for (line in lines) expect_line_like_r(line, list(x = flags), list(x = qm_tensor(flags)))
})

test_that("named vectors keep their names through indexing and arithmetic", {
  lines <- c("x['q']", "x[c('s', 'zz')]", "x[-2]", "x[2:3] * 2", "x + 1:4", "1:4 + x", "cumsum(x[-3])", "x[6]",
             "local({x[6] <- 1; x})", "local({names(x) <- c('a', 'b'); x})", "rev(x)", "diff(x)", "t(x)",
             "local({x[['q']]})")
  for (line in lines) expect_line_like_r(line, list(x = vec), list(x = qm_tensor(vec)))
})

test_that("a logical tensor subscript as long as an extent selects rows or columns", {
  tx <- qm_tensor(named)
  keep <- qm_tensor(c(TRUE, FALSE, TRUE))
  expect_identical(as.matrix(tx[keep, ]), named[c(TRUE, FALSE, TRUE), ])
  expect_identical(as.matrix(tx[, qm_tensor(c(FALSE, TRUE, TRUE, FALSE))]), named[, c(FALSE, TRUE, TRUE, FALSE)])
  expect_identical(as.vector(tx[qm_tensor(c(2L, 5L))]), named[c(2L, 5L)])
})

test_that("selections and replacements run on the device: a gather or a scatter, no download", {
  tx <- qm_tensor(matrix(as.double(1:20000), 100))
  qsim_set_profile(TRUE)
  on.exit(qsim_set_profile(FALSE))
  qsim_clear_launch_profile()
  got <- tx[c(5, 9), 3:4]
  tx[7, ] <- 0
  launched <- qsim_launch_profile()$kernel
  expect_true(any(grepl("gather", launched)))
  expect_true(any(grepl("scatter", launched)))
  expect_identical(as.vector(got), as.double(c(205, 209, 305, 309)))
})
