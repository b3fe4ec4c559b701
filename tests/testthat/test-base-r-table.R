# Ordinary lines of R matrix code, each run once on a matrix and once on the same values
# as a tensor: the tensor must give base R's answer, with the families working together
# (comparisons feeding masks, margins feeding recycling, and so on). Logical and integer
# results are compared with identical(), doubles with all.equal().

base_r_lines <- c(
  "x / rowSums(x)", "x - colMeans(x)[col(x)]", "x * c(1, 2)", "x %% 3", "x %/% 3", "-x",
  "x > 0", "x == 0", "x != 1", "is.na(x)", "is.nan(x)", "is.finite(x)", "!(x > 0)",
  "x > 0 & x < 2", "x > 0 | is.na(x)", "ifelse(x > 0, x, 0)",
  "abs(x)", "sign(x)", "sqrt(abs(x))", "floor(x)", "ceiling(x)", "trunc(x)", "round(x, 1)",
  "exp(x)", "expm1(x)", "log(abs(x) + 1)", "log(abs(x) + 1, base = 3)", "log1p(abs(x))", "log2(abs(x) + 1)",
  "log10(abs(x) + 1)", "cos(x)", "sin(x)", "tan(x)", "tanh(x)", "cumsum(x)", "qm_pmax(x, 0)", "qm_pmin(x, 1)",
  "max(x)", "min(x, na.rm = TRUE)", "range(x, na.rm = TRUE)", "prod(x, na.rm = TRUE)", "any(x > 1)",
  "all(x > -5, na.rm = TRUE)", "sum(x, na.rm = TRUE)", "mean(x, na.rm = TRUE)", "which.max(x)", "which.min(x)",
  "x[x > 0]", "local({x[is.na(x)] <- 0; x})", "crossprod(x)", "tcrossprod(x)", "diag(x)", "cbind(x, x)",
  "rbind(x, x)", "scale(z)", "cov(z)", "cor(z)"
)

# The value of a line and the warnings it gave. Base R's pmax() and pmin() dispatch on `...`,
# so the device versions have their own names; on host values they are base R's.
run_line <- function(line, env) {
  if (!any(vapply(env, is_tensor_value, TRUE))) env <- c(env, list(qm_pmax = base::pmax, qm_pmin = base::pmin))
  with_warnings(eval(parse(text = line), env))
}
is_tensor_value <- function(v) inherits(v, "quillmere_tensor")

# Runs each line on the host values and on tensors of them and compares the answers and
# the warnings.
expect_lines_like_r <- function(lines, host, tensors) {
  for (line in lines) {
    expected <- run_line(line, host)
    got <- run_line(line, tensors)
    value <- as_r_value(got$value)
    if (is.logical(expected$value) || is.integer(expected$value)) {
      expect_identical(value, expected$value, label = line)
    } else {
      expect_equal(value, expected$value, tolerance = 1e-12, label = line)
    }
    expect_identical(got$warnings, expected$warnings, label = paste(line, "warnings"))
  }
}

# A tensor result as R values, with the attributes scale() keeps.
as_r_value <- function(value) {
  if (!inherits(value, "quillmere_tensor")) return(value)
  out <- if (length(dim(value)) == 2) as.matrix(value) else as.vector(value)
  for (name in c("scaled:center", "scaled:scale")) attr(out, name) <- attr(value, name)
  out
}

test_that("ordinary lines of R matrix code give base R's answer on tensors", {
  m <- matrix(c(1.5, -2, 0, NA, NaN, Inf, 0.25, 7, -0.5, 3, 0, -4), 4, 3)
  z_host <- matrix(c(1, 4, 2, 8, 5, 7, 3, 9, 6, 1, 0, 2), 4, 3)  # complete data for scale/cov/cor
  expect_lines_like_r(base_r_lines, list(x = m, z = z_host), list(x = qm_tensor(m), z = qm_tensor(z_host)))
})

test_that("integer matrices keep base R's integer and double results", {
  m <- matrix(c(3L, -2L, 0L, NA, 5L, 7L, -1L, 4L, 2L), 3, 3)
  lines <- c("x + 1L", "x * x", "x %/% 2L", "x %% 2L", "x / 2", "abs(x)", "sqrt(abs(x))", "max(x, na.rm = TRUE)",
             "sum(x)", "x > 0", "x[!is.na(x)]", "cumsum(x)", "x * 1000000000L", "crossprod(x)", "cbind(x, 1L)", "qm_pmax(x, 0L)")
  expect_lines_like_r(lines, list(x = m), list(x = qm_tensor(m)))
})

# Ordinary lines of matrix code an R user writes: indexing by names and conditions, margins
# with na.rm, order statistics, apply and friends. Each must give base R's answer (values,
# type, dims, names, warnings), and stay on the device where base R returns a vector or
# matrix: `host` marks the lines whose answer base R gives as something else.
matrix_code_lines <- c(
  "x[order(x[, 1]), ]", "x[which(x[, 2] > 0), ]", "which(is.na(x))", "which(x[, 1] > 0)",
  "x[rowSums(is.na(x)) == 0, ]", "x[, colSums(is.na(x)) == 0]", "x['r2', ]", "x[c('r1', 'r8'), c('c2', 'c3')]",
  "x[x[, 'c1'] > 0 & !is.na(x[, 'c1']), 'c2']", "head(x, 3)", "tail(x, 2)", "t(x)[, 1:2]",
  "rowSums(x, na.rm = TRUE)", "colMeans(x, na.rm = TRUE)", "rowMeans(is.na(x))", "colSums(x)",
  "local({x[is.na(x)] <- 0; colSums(x)})", "ifelse(is.na(x), 0, x)", "sweep(x, 2, colMeans(x, na.rm = TRUE))",
  "scale(x[, c(2, 4)])", "cor(x[, c(2, 4)])", "crossprod(x[, c(2, 4)])", "round(x %*% t(x), 3)[1:3, 1:3]",
  "cbind(x[, 1:2], total = x[, 1] + x[, 2])", "rbind(x[1:2, ], mean = colMeans(x[1:2, ]))",
  "apply(x, 2, mean, na.rm = TRUE)", "apply(x, 1, sum)", "apply(x, 2, sd, na.rm = TRUE)",
  "apply(x, 1, max, na.rm = TRUE)", "apply(x, 2, range, na.rm = TRUE)", "median(x[, 2])", "median(x[, 1], na.rm = TRUE)",
  "var(x[, 2])", "sd(x[, 2])", "diff(x[, 2])", "diff(x, lag = 2)", "rowsum(x, rep(1:2, 4))",
  "outer(x[1:3, 2], x[1:2, 4])", "sort(x[, 2])", "rev(sort(x[, 1]))", "pmax(x[, 2], 0)",
  "dimnames(t(x))", "dim(x[-1, ])", "nrow(x[x[, 2] > 0 & !is.na(x[, 2]), ])", "x[cbind(1:3, 3:1)]",
  "mean(x[, 2])", "max(abs(x), na.rm = TRUE)", "local({colnames(x)[2] <- 'two'; x[, 'two']})",
  "local({x[2, ] <- 0; rowSums(x)})", "x / rowSums(x, na.rm = TRUE)", "qm_max_col(x[, c(2, 4)], ties.method = 'first')",
  "cumprod(x[, 3])", "cummax(round(x[, 3]))", "local({set.seed(7); qm_max_col(round(x[, c(2, 4)]))})", "max.col(x[, c(2, 4)], ties.method = 'last')",
  "sort(x[, 2], decreasing = TRUE)", "unique(round(x[, 1]))", "duplicated(round(x[, 4]))", "x[, 2] %in% c(0.38, -1.15)",
  "quantile(x[, 3])", "quantile(x[, 5], c(0.1, 0.9), na.rm = TRUE)", "median(x[, 3])", "table(x[, 1] > 0)",
  "tabulate(round(abs(x[, 3])) + 1, nbins = 4)", "rev(x[, 'c3'])", "unique(round(x))",
  "apply(x, 2, min, na.rm = TRUE)", "apply(x, 1, prod)", "apply(x, 2, max)", "apply(round(x), 1, prod, na.rm = TRUE)",
  "apply(x, 2, min)", "x / apply(x, 1, max, na.rm = TRUE)", "apply(x > 0, 2, max, na.rm = TRUE)"
)
host_lines <- c("apply(x, 2, range, na.rm = TRUE)", "dimnames(t(x))", "max.col(x[, c(2, 4)], ties.method = 'last')",
                "dim(x[-1, ])", "nrow(x[x[, 2] > 0 & !is.na(x[, 2]), ])", "table(x[, 1] > 0)", "unique(round(x))")

test_that("ordinary matrix code gives base R's answer on tensors and keeps results on the device", {
  set.seed(3)
  m <- matrix(round(rnorm(40), 2), 8, 5, dimnames = list(paste0("r", 1:8), paste0("c", 1:5)))
  m[c(3, 12, 30)] <- NA
  tx <- qm_tensor(m)
  for (line in matrix_code_lines) {
    got <- expect_line_like_r(line, list(x = m, qm_max_col = base::max.col), list(x = tx))
    expect_identical(isTRUE(got$on_device), !line %in% host_lines, label = paste(line, "stays on the device"))
  }
})
