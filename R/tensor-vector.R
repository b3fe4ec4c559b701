#' Vector and matrix helpers on tensors
#'
#' Base R's vector and matrix helpers give base R's answer on tensors, computed on the
#' device from the package's kernels:
#'
#' - `rev(x)` and `diff(x, lag, differences)` (by rows for a matrix), one gather and one
#'   subtraction per difference;
#' - `var(x)` and `sd(x)` of a vector (with `na.rm`; `var()` of a matrix is `cov()`);
#' - `rowsum(x, group)`: the sums of the rows of each group, as one sparse-dense product of
#'   a 0/1 group matrix with `x`; the groups come in sorted order with their names, as in
#'   base R;
#' - `sweep(x, MARGIN, STATS, FUN)` and `outer(X, Y, FUN)`: the statistics or operands are
#'   broadcast on the device and `FUN` (an operator or a function of two tensors) applied;
#'   besides its operands and result, `sweep()` holds a matrix the size of `x` (`STATS`
#'   spread over it) and `STATS` on the device while it runs, and frees both before it
#'   returns;
#' - `apply(x, MARGIN, FUN)` for a matrix and `FUN` among `sum`, `mean`, `var`, `sd`,
#'   `max`, `min` and `prod` (with `na.rm`) uses the margin kernels, with base R's types
#'   and its warnings for rows or columns left with no values. Any other `FUN` falls back to base R on the
#'   downloaded matrix, and returns what base R returns.
#'
#' @param x,X,Y A `quillmere_tensor` (`outer`: either operand).
#' @param lag,differences As for [base::diff()].
#' @param na.rm Leave out missing values.
#' @param group A vector of row groups, as long as `x` has rows.
#' @param reorder Sort the groups (base R's default); otherwise keep their first-seen order.
#' @param MARGIN 1 for rows, 2 for columns.
#' @param STATS The values to sweep out, one per row or column.
#' @param FUN An operator name or a function.
#' @param check.margin Warn when `STATS` does not fit the margin, as base R does.
#' @param simplify As for [base::apply()].
#' @param y,use Unused for tensors.
#' @param ... Passed to `FUN`.
#' @return A `quillmere_tensor`, or for an `apply()` that falls back, base R's result.
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(c(1, 4, 2, 8, 5, 7), 3, dimnames = list(NULL, c("a", "b"))))
#' rev(x[, "a"])
#' diff(x)
#' var(x[, "b"])
#' rowsum(x, c("g2", "g1", "g2"))
#' sweep(x, 2, colMeans(x))
#' outer(x[, "a"], 1:2)
#' apply(x, 2, sd)
#' qm_max_col(qm_tensor(matrix(c(1, 9, 2, 8, 5, 7), 3)), "first")
#' @name tensor-vectors
NULL

#' @rdname tensor-vectors
#' @export
rev.quillmere_tensor <- function(x) tensor_rev(x)

#' @rdname tensor-vectors
#' @export
diff.quillmere_tensor <- function(x, lag = 1L, differences = 1L, ...) {
  if (length(lag) != 1L || length(differences) > 1L || lag < 1L || differences < 1L) {
    stop("'lag' and 'differences' must be integers >= 1", call. = FALSE)
  }
  matrix_like <- x@has_dim && length(x@shape) == 2
  if (x@has_dim && length(x@shape) > 2) stop("`x` must be a vector or a matrix tensor.", call. = FALSE)
  extent <- if (matrix_like) x@shape[1] else length(x)
  if (lag * differences >= extent) return(x[0L])
  for (k in seq_len(differences)) {
    extent <- if (matrix_like) x@shape[1] else length(x)
    later <- seq.int(lag + 1L, extent)
    earlier <- seq_len(extent - lag)
    x <- if (matrix_like) {
      x[later, , drop = FALSE] - x[earlier, , drop = FALSE]
    } else {
      x[later] - x[earlier]
    }
  }
  x
}

#' @rdname tensor-vectors
#' @export
setMethod("var", "quillmere_tensor", function(x, y = NULL, na.rm = FALSE, use) {
  if (!is.null(y)) stop("For tensors, `y` must be NULL.", call. = FALSE)
  # base R's var() of any matrix is its covariance matrix
  if (x@has_dim && length(x@shape) == 2) {
    # with na.rm base R takes the complete rows, which it works out on the downloaded matrix
    if (isTRUE(na.rm)) return(var(tensor_values(x), na.rm = TRUE))
    return(cov(x))
  }
  tensor_variance(x, check_na_rm(na.rm))
})

#' @rdname tensor-vectors
#' @export
setMethod("sd", "quillmere_tensor", function(x, na.rm = FALSE) {
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  sqrt(scratch$keep(tensor_variance(x, check_na_rm(na.rm))))
})

# The sample variance of all values, by two passes as base R computes it: the mean first,
# then the mean square of the deviations.
tensor_variance <- function(x, na.rm) {
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  dtype <- if (x@dtype == "float32") "float32" else "float64"
  values <- if (x@dtype == "integer") scratch$keep(qm_cast(x, "float64")) else x
  if (na.rm) {
    kept <- scratch$keep(!scratch$keep(is.na(values)))
    values <- mask_select(values, kept)
    if (!is_tensor(values)) return(qm_tensor(NA_real_, dtype))
    scratch$add(values)
  } else if (isTRUE(any(scratch$keep(is.na(values))))) {
    return(qm_tensor(NA_real_, dtype))  # base R's var() is NA, not NaN, with a missing value
  }
  n <- length(values)
  if (n < 2) return(qm_tensor(NA_real_, dtype))
  centre <- scratch$keep(mean(values))
  deviations <- scratch$keep(values - as.vector(centre))
  squares <- scratch$keep(deviations * deviations)
  scratch$keep(sum(squares)) / (n - 1)
}

#' @rdname tensor-vectors
#' @export
rowsum.quillmere_tensor <- function(x, group, reorder = TRUE, na.rm = FALSE, ...) {
  if (isTRUE(x@logical)) stop("'x' must be numeric", call. = FALSE)
  if (!x@has_dim || length(x@shape) != 2) {
    dim(x) <- c(length(x), 1L)
  }
  group <- host_subscript(group)
  n <- x@shape[1]
  if (length(group) != n) stop("incorrect length for 'group'", call. = FALSE)
  if (anyNA(group)) warning("missing values for 'group'", call. = FALSE)
  levels <- unique(group)
  if (reorder) levels <- sort(levels, na.last = TRUE)
  row_of <- match(group, levels)
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  values <- if (x@dtype == "float64") x else scratch$keep(qm_cast(x, "float64"))
  if (isTRUE(na.rm)) values <- scratch$keep(mask_assign(values, scratch$keep(is.na(values)), 0))
  indicator <- qm_sparse(i = row_of, j = seq_len(n), x = rep(1, n), dims = c(length(levels), n))
  scratch$add(indicator)
  out <- sparse_product(indicator, values)
  if (x@dtype != "float64") out <- qm_cast(scratch$keep(out), x@dtype)
  out@axis_names <- list(as.character(levels), x@axis_names[[2]])
  out@logical <- FALSE
  out
}

#' @rdname tensor-vectors
#' @export
setMethod("sweep", "quillmere_tensor", function(x, MARGIN, STATS, FUN = "-", check.margin = TRUE, ...) {
  FUN <- match.fun(FUN)
  if (!x@has_dim || length(x@shape) != 2 || !(identical(as.numeric(MARGIN), 1) || identical(as.numeric(MARGIN), 2))) {
    stop("For tensors, `x` must be a matrix and `MARGIN` 1 or 2.", call. = FALSE)
  }
  extent <- x@shape[MARGIN]
  if (check.margin) {
    if (length(STATS) > extent) {
      warning("STATS is longer than the extent of 'dim(x)[MARGIN]'", call. = FALSE)
    } else if (extent %% length(STATS) != 0) {
      warning("STATS does not recycle exactly across MARGIN", call. = FALSE)
    }
  }
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  stats <- if (is_tensor(STATS)) STATS else scratch$keep(qm_tensor(as.vector(STATS), r_value_dtype(STATS, x)))
  count <- length(stats)
  if (extent %% count == 0) {
    if (count != extent) stats <- scratch$keep(gather_positions(stats, rep_len(seq_len(count), extent)))
    # a reshape is a new handle (a view), released with the rest
    dim(stats) <- if (MARGIN == 1) c(extent, 1L) else c(1L, extent)
    spread <- scratch$keep(qm_broadcast(scratch$keep(stats), x@shape))
  } else {
    # base R fills an array laid out along MARGIN with STATS, recycled over all of it
    perm <- c(MARGIN, seq_along(x@shape)[-MARGIN])
    positions <- aperm(array(rep_len(seq_len(count), prod(x@shape)), x@shape[perm]), order(perm))
    spread <- scratch$keep(gather_positions(stats, as.vector(positions)))
    dim(spread) <- x@shape
    scratch$add(spread)
  }
  FUN(x, spread, ...)
})

#' @rdname tensor-vectors
#' @export
setMethod("outer", signature("quillmere_tensor", "ANY"), function(X, Y, FUN = "*", ...) tensor_outer(X, Y, FUN, ...))
#' @rdname tensor-vectors
#' @export
setMethod("outer", signature("ANY", "quillmere_tensor"), function(X, Y, FUN = "*", ...) tensor_outer(X, Y, FUN, ...))

# outer(X, Y): X down the rows, Y across the columns, both broadcast on the device.
tensor_outer <- function(X, Y, FUN, ...) {
  # outer()'s default "*" is a matrix product in base R, so its answer is double
  product <- identical(FUN, "*")
  FUN <- match.fun(FUN)
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  partner <- if (is_tensor(X)) X else Y
  as_operand <- function(v) if (is_tensor(v)) v else scratch$keep(qm_tensor(v, r_value_dtype(v, partner)))
  a <- as_operand(X)
  b <- as_operand(Y)
  if (product && a@dtype == "integer") a <- scratch$keep(qm_cast(a, if (b@dtype == "float32") "float32" else "float64"))
  if ((a@has_dim && length(a@shape) > 1) || (b@has_dim && length(b@shape) > 1)) {
    stop("For tensors, `outer()` takes two vectors.", call. = FALSE)
  }
  shape <- c(length(a), length(b))
  names_a <- names(a)
  names_b <- names(b)
  dim(a) <- c(shape[1], 1L)
  dim(b) <- c(1L, shape[2])
  rows <- scratch$keep(qm_broadcast(a, shape))
  cols <- scratch$keep(qm_broadcast(b, shape))
  out <- FUN(rows, cols, ...)
  if (!is_tensor(out) || !identical(dim(out), shape)) {
    stop("dims [product ", prod(shape), "] do not match the length of object", call. = FALSE)
  }
  if (!is.null(names_a) || !is.null(names_b)) dimnames(out) <- list(names_a, names_b)
  out
}

#' @rdname tensor-vectors
#' @export
setMethod("apply", "quillmere_tensor", function(X, MARGIN, FUN, ..., simplify = TRUE) {
  margin_summary <- device_margin_function(FUN)
  by_rows <- if (identical(as.numeric(MARGIN), 1) || identical(MARGIN, "1")) TRUE
             else if (identical(as.numeric(MARGIN), 2)) FALSE
             else NA
  if (is.null(margin_summary) || is.na(by_rows) || !X@has_dim || length(X@shape) != 2) {
    return(apply(as.array(X), MARGIN, FUN, ..., simplify = simplify))
  }
  extra <- list(...)
  na.rm <- if (is.null(extra$na.rm)) FALSE else extra$na.rm
  extra$na.rm <- NULL
  if (length(extra)) return(apply(as.array(X), MARGIN, FUN, ..., simplify = simplify))
  margin_summary(X, by_rows, check_na_rm(na.rm))
})

# The device form of apply(x, MARGIN, f) for the summaries that have one; NULL otherwise.
device_margin_function <- function(FUN) {
  # var and sd are reached as stats' functions or as this package's generics of them
  known <- list(sum = list(base::sum), mean = list(base::mean), var = list(stats::var, var), sd = list(stats::sd, sd),
                max = list(base::max), min = list(base::min), prod = list(base::prod))
  name <- if (is.character(FUN) && length(FUN) == 1) FUN else {
    hits <- names(known)[vapply(known, function(fs) any(vapply(fs, identical, TRUE, FUN)), TRUE)]
    if (length(hits)) hits[1] else NULL
  }
  if (is.null(name) || !name %in% names(known)) return(NULL)
  switch(name,
    sum = function(x, by_rows, na.rm) integer_sums(tensor_margin(x, na.rm, 1L, by_rows, FALSE), x),
    mean = function(x, by_rows, na.rm) tensor_margin(x, na.rm, 1L, by_rows, TRUE),
    var = function(x, by_rows, na.rm) margin_variance(x, by_rows, na.rm, FALSE),
    sd = function(x, by_rows, na.rm) margin_variance(x, by_rows, na.rm, TRUE),
    max = function(x, by_rows, na.rm) margin_extreme(x, by_rows, na.rm, "max"),
    min = function(x, by_rows, na.rm) margin_extreme(x, by_rows, na.rm, "min"),
    prod = function(x, by_rows, na.rm) margin_extreme(x, by_rows, na.rm, "prod"),
    NULL)
}

# max, min or prod of each row or column in one pass, as apply() gives them: the type of
# max and min is x's (integers for logical tensors), prod gives doubles (float32 stays).
# A row or column with nothing left to take gives base R's warning once for each, as
# apply() calls max on every one, and -Inf or Inf; apply() then combines an integer matrix's
# integers with those doubles into doubles. The routine leaves exactly those places NA.
margin_extreme <- function(x, by_rows, na.rm, op) {
  qm_ensure_kernels()
  out <- qm_retry(.Call(C_quillmere_cuda_margin_extremes, live_handle(x), by_rows, na.rm, op))
  keep <- if (by_rows) 1L else 2L
  dtype <- if (op == "prod" && x@dtype == "integer") "float64" else x@dtype
  values <- new_tensor(out$values, x@shape[keep], dtype, has_dim = FALSE, names = x@axis_names[[keep]])
  if (out$empty == 0L) return(values)
  message <- sprintf("no non-missing arguments to %s; returning %s", op, if (op == "max") "-Inf" else "Inf")
  for (i in seq_len(out$empty)) warning(simpleWarning(message, quote(FUN(newX[, i], ...))))
  if (x@dtype != "integer") return(values)
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  scratch$keep(values)
  mask_assign(values, scratch$keep(is.na(values)), if (op == "max") -Inf else Inf)
}

# Variances of rows or columns by two passes: the margin means, then the mean squares of
# the deviations (divisor n - 1 over the values present).
margin_variance <- function(x, by_rows, na.rm, root) {
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  values <- if (x@dtype == "integer") scratch$keep(qm_cast(x, "float64")) else x
  centre <- scratch$keep(tensor_margin(values, na.rm, 1L, by_rows, TRUE))
  dim(centre) <- if (by_rows) c(x@shape[1], 1L) else c(1L, x@shape[2])
  spread <- scratch$keep(qm_broadcast(centre, x@shape))
  deviation <- scratch$keep(values - spread)
  squares <- scratch$keep(deviation * deviation)
  missing <- scratch$keep(is.na(values))
  # only the values that were missing are left out: a NaN made on the way (Inf - Inf) stays
  if (na.rm) squares <- scratch$keep(mask_assign(squares, missing, 0))
  total <- scratch$keep(tensor_margin(squares, FALSE, 1L, by_rows, FALSE))
  # base R's var() is NA, not NaN, for a row or column holding a missing value
  if (!na.rm) {
    holes <- scratch$keep(tensor_margin(missing, FALSE, 1L, by_rows, FALSE))
    total <- scratch$keep(qm_ifelse(scratch$keep(holes > 0), NA_real_, total))
  }
  count <- if (na.rm) {
    scratch$keep(tensor_margin(scratch$keep(!missing), FALSE, 1L, by_rows, FALSE))
  } else {
    x@shape[if (by_rows) 2L else 1L]
  }
  out <- if (na.rm) total / scratch$keep(count - 1) else total / (count - 1)
  # fewer than two values have no variance: NA, as base R's var() says
  if (na.rm) {
    out <- qm_ifelse(scratch$keep(scratch$keep(count < 2) & TRUE), NA_real_, scratch$keep(out))
  } else if (count < 2) {
    out <- qm_ifelse(scratch$keep(is.na(scratch$keep(out)) | TRUE), NA_real_, NA_real_)
  }
  if (x@dtype == "float32") out <- qm_cast(scratch$keep(out), "float32")
  if (!root) return(out)
  sqrt(scratch$keep(out))
}

# sum() of integers is an integer while it fits, as apply(x, MARGIN, sum) then gives.
integer_sums <- function(sums, x) {
  if (x@dtype != "integer") return(sums)
  # an all-NA result has no largest value: it fits
  largest <- suppressWarnings(as.vector(max(abs(sums), na.rm = TRUE)))
  if (is.finite(largest) && largest > .Machine$integer.max) return(sums)
  on.exit(release_handle(sums))
  same_names(qm_cast(sums, "integer"), sums)
}

#' @rdname tensor-vectors
#' @param m A matrix tensor, for `qm_max_col()`.
#' @param ties.method As for [base::max.col()]. For `"random"` the device finds each row's
#'   first maximum and the rows where base R would break a tie (values within its relative
#'   tolerance); only those rows go to base R, so its random numbers are drawn as base R
#'   draws them. (`max.col()` itself is not generic and its name reads as a method of
#'   `max()`, so the device version has its own name; `max.col()` of a tensor is base R's on
#'   the downloaded matrix.)
#' @export
qm_max_col <- function(m, ties.method = c("random", "first", "last")) {
  ties.method <- arg_choice(ties.method, "ties.method", c("random", "first", "last"))
  if (!is_tensor(m) || !m@has_dim || length(m@shape) != 2) refuse_argument("m", "a matrix tensor", m)
  qm_ensure_kernels()
  out <- qm_retry(.Call(C_quillmere_cuda_max_col, live_handle(m), ties.method))
  index <- new_tensor(out$index, m@shape[1], "integer", has_dim = FALSE)
  if (!isTRUE(out$any_tie)) return(index)
  tied <- new_tensor(out$tied, m@shape[1], "integer", has_dim = FALSE, logical = TRUE)
  on.exit(release_handle(tied), add = TRUE)
  rows <- as.vector(which(tied))
  picked <- max.col(tensor_values(m[rows, , drop = FALSE]), ties.method = "random")
  on.exit(release_handle(index), add = TRUE)
  assign_positions(index, rows, picked, matrix_like = FALSE)
}

# The dtype an R value takes beside a tensor, as in arithmetic: a float32 tensor keeps R
# numbers in float32; otherwise integers (and logicals) stay integer and doubles are float64.
r_value_dtype <- function(value, tensor) {
  if (is_tensor(tensor) && tensor@dtype == "float32") return("float32")
  if (is.integer(value) || is.logical(value)) "integer" else "float64"
}
