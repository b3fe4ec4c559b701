# Operands of arithmetic: a tensor, or an R number recycled as R recycles a length-one
# operand.
as_operand <- function(value, like) {
  if (inherits(value, "quillmere_tensor")) return(value)
  if (!is.numeric(value) && !is.logical(value)) stop("Operands must be quillmere tensors or numbers.", call. = FALSE)
  qm_tensor(if (is.null(dim(value))) as.vector(value) else value, dtype = if (like$dtype == "integer") "float64" else like$dtype)
}

# Integers are promoted by a cast, as R promotes them to double for arithmetic.
as_floating <- function(x) if (x$dtype == "integer") qm_cast(x, "float64") else x

# R's rules for operands of different shapes: a length-one operand is recycled (broadcast);
# operands of equal length meet in the shape of the one with dimensions; anything else is
# refused rather than recycled in a way R would not.
align_shapes <- function(a, b) {
  if (identical(a$shape, b$shape)) return(list(a, b))
  if (length(a) == length(b)) {
    if (a$has_dim) dim(b) <- a$shape else dim(a) <- b$shape
    return(list(a, b))
  }
  if (length(a) == 1) {
    a <- with_dim_flag(qm_broadcast(a, b$shape), b$has_dim)
  } else if (length(b) == 1) {
    b <- with_dim_flag(qm_broadcast(b, a$shape), a$has_dim)
  } else {
    stop("Tensor operands must have the same length, or one must have length one.", call. = FALSE)
  }
  list(a, b)
}

with_dim_flag <- function(x, has_dim) {
  x$has_dim <- has_dim
  x
}

#' Arithmetic on tensors
#'
#' `+`, `-`, `*`, `/` and `^` work value by value on two tensors of the same length, or on
#' a tensor and a number or length-one tensor (recycled, as R recycles it; use
#' [qm_broadcast()] for other shapes). Integer tensors
#' are cast to `"float64"` first, as R promotes integers; a `"float32"` and a `"float64"`
#' operand meet in `"float64"`. Unary minus negates.
#'
#' @param e1,e2 Tensors or numbers.
#' @return A `quillmere_tensor`.
#' @examples
#' if (qm_available()) {
#'   x <- qm_tensor(matrix(1:6, 2, 3))
#'   as.matrix(2 * x + 1)
#'   as.matrix(x ^ 2 / x)
#' }
#' @export
Ops.quillmere_tensor <- function(e1, e2) {
  op <- .Generic
  if (!op %in% c("+", "-", "*", "/", "^")) {
    stop(sprintf("`%s` is not supported for quillmere tensors.", op), call. = FALSE)
  }
  if (missing(e2)) {
    if (op == "+") return(e1)
    if (op == "-") return(-1 * e1)  # keeps -0 and NA as unary minus does
  }
  like <- if (inherits(e1, "quillmere_tensor")) e1 else e2
  a <- as_floating(as_operand(e1, like))
  b <- as_floating(as_operand(e2, like))
  if (a$dtype != b$dtype) {
    a <- qm_cast(a, "float64")
    b <- qm_cast(b, "float64")
  }
  operands <- align_shapes(a, b)
  a <- operands[[1]]
  b <- operands[[2]]
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_binary, a$handle, b$handle, op))
  new_tensor(handle, a$shape, a$dtype, a$has_dim || b$has_dim)
}

#' Sums and means over dimensions
#'
#' `qm_reduce()` sums or averages over any set of dimensions; `sum()`, `mean()`,
#' `rowSums()`, `colSums()`, `rowMeans()` and `colMeans()` are the familiar shortcuts and
#' return tensors. Integer tensors stay integer (an integer mean truncates toward zero).
#'
#' @param x A `quillmere_tensor`.
#' @param dims The dimensions to reduce; `integer()` (the default) reduces all of them.
#' @param keepdim Keep reduced dimensions with extent 1.
#' @param method `"sum"` or `"mean"`.
#' @return A `quillmere_tensor`.
#' @examples
#' if (qm_available()) {
#'   x <- qm_tensor(matrix(1:6 + 0, 2, 3))
#'   as.vector(colSums(x))
#'   as.vector(qm_reduce(x, 2, method = "mean"))
#' }
#' @export
qm_reduce <- function(x, dims = integer(), keepdim = FALSE, method = "sum") {
  qm_ensure_kernels()
  out <- qm_retry(.Call(C_quillmere_cuda_reduce, x$handle, as.integer(dims), keepdim, method))
  new_tensor(out$storage, out$shape, x$dtype, has_dim = length(out$shape) > 1)
}

#' @rdname qm_reduce
#' @param ... Unused.
#' @param na.rm For `mean()`: `TRUE` drops missing values and gives base R's
#'   `mean(na.rm = TRUE)` (see [tensor-summaries]). The row and column shortcuts ignore it:
#'   missing values propagate, as with base R's default.
#' @export
mean.quillmere_tensor <- function(x, ..., na.rm = FALSE) {
  if (isTRUE(na.rm)) return(summary_result(x, "mean", TRUE))
  qm_reduce(x, method = "mean")
}

#' Summaries of a whole tensor
#'
#' `max()`, `min()`, `range()`, `prod()`, `any()`, `all()`, `sum()`, `mean()`,
#' `which.max()` and `which.min()` of a tensor give base R's answer, worked out on the
#' device by one cooperative reduction over all values. `NA`, `NaN` and `Inf` are handled as
#' base R handles them, with `na.rm` where base R has it, and the result types follow base
#' R: `max()` of an integer tensor is integer, `prod()` and `mean(na.rm = TRUE)` of one are
#' double, `any()` and `all()` are logical (an integer tensor marked logical). A single value
#' comes back as a tensor of length one, as `sum()` gives; `range()` as a tensor of length two.
#'
#' `which.max()` and `which.min()` return an R integer (the position of the first extreme,
#' missing values skipped, `integer(0)` when there are none), since the position is for
#' indexing on the host. Base R's `which.max()` is not generic: quillmere exports generic
#' versions that hand anything but a tensor to base R.
#'
#' `sum()` and `mean()` without `na.rm` keep the dimension reductions of [qm_reduce()]
#' (an integer mean is then truncated toward zero, as there).
#'
#' @param x A `quillmere_tensor` (`which.max`, `which.min`: or anything base R accepts).
#' @param ... For the Summary group: one tensor.
#' @param na.rm Drop missing values first.
#' @return A `quillmere_tensor`, or an integer position for `which.max()` and `which.min()`.
#' @name tensor-summaries
#' @examples
#' if (qm_available()) {
#'   x <- qm_tensor(matrix(c(3, NA, -1, 7), 2))
#'   as.vector(max(x))                # NA
#'   as.vector(max(x, na.rm = TRUE))  # 7
#'   as.vector(range(x, na.rm = TRUE))
#'   as.vector(any(qm_tensor(c(0L, 2L))))
#'   which.min(x)
#' }
NULL

#' @rdname tensor-summaries
#' @export
Summary.quillmere_tensor <- function(..., na.rm = FALSE) {
  args <- list(...)
  if (length(args) != 1 || !inherits(args[[1]], "quillmere_tensor")) {
    stop(sprintf("`%s` takes one quillmere tensor.", .Generic), call. = FALSE)
  }
  if (!is.logical(na.rm) || length(na.rm) != 1 || is.na(na.rm)) {
    stop("`na.rm` must be TRUE or FALSE.", call. = FALSE)
  }
  x <- args[[1]]
  if (.Generic == "sum" && !na.rm) return(qm_reduce(x))
  summary_result(x, .Generic, na.rm)
}

#' @rdname tensor-summaries
#' @export
which.max <- function(x) UseMethod("which.max")
#' @export
which.max.default <- function(x) base::which.max(x)
#' @export
which.max.quillmere_tensor <- function(x) summary_result(x, "which.max", TRUE)

#' @rdname tensor-summaries
#' @export
which.min <- function(x) UseMethod("which.min")
#' @export
which.min.default <- function(x) base::which.min(x)
#' @export
which.min.quillmere_tensor <- function(x) summary_result(x, "which.min", TRUE)

# Operation codes of the device's summary kernels.
summary_codes <- c(sum = 0L, mean = 0L, prod = 1L, max = 2L, which.max = 2L, min = 3L, which.min = 3L,
                   range = 4L, any = 5L, all = 5L)

# Base R's answer from the device's record of the values: first, second, integer sum, count
# of values present, 0-based index of the first extreme, flags (1 NA, 2 NaN, 4 a non-zero,
# 8 a zero).
summary_result <- function(x, what, na.rm) {
  qm_ensure_kernels()
  r <- qm_retry(.Call(C_quillmere_cuda_summary, x$handle, summary_codes[[what]]))
  count <- r[4]
  flags <- as.integer(r[6])
  has_na <- bitwAnd(flags, 1L) != 0
  has_nan <- bitwAnd(flags, 2L) != 0
  integer <- x$dtype == "integer"
  # What a missing value makes of the result without na.rm: R's NA wins over NaN.
  missing <- if (na.rm || !(has_na || has_nan)) NULL else if (has_na) NA_real_ else NaN
  scalar <- function(value, dtype) qm_tensor(value, dtype)
  same <- function(value) {
    if (integer && is.finite(value)) scalar(as.integer(value), "integer")
    else if (integer && is.na(value)) scalar(NA_integer_, "integer")
    else scalar(value, if (integer) "float64" else x$dtype)
  }
  double_dtype <- if (integer) "float64" else x$dtype
  extreme <- function(which) {
    if (!is.null(missing)) return(same(missing))
    if (count == 0) {
      empty <- if (which == "max") -Inf else Inf
      warning(sprintf("no non-missing arguments to %s; returning %s", which, empty), call. = FALSE)
      return(scalar(empty, double_dtype))
    }
    same(r[1])
  }
  switch(what,
    max = extreme("max"),
    min = extreme("min"),
    range = {
      if (!is.null(missing)) {
        same_pair <- if (integer) rep(NA_integer_, 2) else rep(missing, 2)
        scalar(same_pair, x$dtype)
      } else if (count == 0) {
        warning("no non-missing arguments to min; returning Inf", call. = FALSE)
        warning("no non-missing arguments to max; returning -Inf", call. = FALSE)
        scalar(c(Inf, -Inf), double_dtype)
      } else if (integer) {
        scalar(as.integer(r[1:2]), "integer")
      } else {
        scalar(r[1:2], x$dtype)
      }
    },
    prod = scalar(if (is.null(missing)) r[1] else missing, double_dtype),
    sum = {
      if (!integer) return(scalar(r[1], x$dtype))
      # as base R: a double once the sum leaves the int range
      if (abs(r[3]) > .Machine$integer.max) scalar(r[3], "float64") else scalar(as.integer(r[3]), "integer")
    },
    mean = scalar(if (integer) r[3] / count else r[1] / count, double_dtype),
    any = , all = {
      # as base R: integers (logical tensors among them) are read silently, doubles with a warning
      if (x$dtype != "integer") warning("coercing argument of type 'double' to logical", call. = FALSE)
      has_true <- bitwAnd(flags, 4L) != 0
      has_false <- bitwAnd(flags, 8L) != 0
      unknown <- !na.rm && (has_na || has_nan)
      value <- if (what == "any") {
        if (has_true) TRUE else if (unknown) NA else FALSE
      } else {
        if (has_false) FALSE else if (unknown) NA else TRUE
      }
      out <- scalar(as.integer(value), "integer")
      out$logical <- TRUE
      out
    },
    which.max = , which.min = if (count == 0) integer(0) else {
      position <- r[5] + 1
      if (position <= .Machine$integer.max) as.integer(position) else position
    }
  )
}

reduce_matrix <- function(x, dims, method) {
  if (length(x$shape) != 2) stop("`x` must be a two-dimensional tensor.", call. = FALSE)
  qm_reduce(x, dims, FALSE, method)
}

#' @rdname qm_reduce
#' @export
rowSums <- function(x, na.rm = FALSE, dims = 1L) UseMethod("rowSums")
#' @export
rowSums.default <- function(x, na.rm = FALSE, dims = 1L) base::rowSums(x, na.rm = na.rm, dims = dims)
#' @export
rowSums.quillmere_tensor <- function(x, na.rm = FALSE, dims = 1L) reduce_matrix(x, 2L, "sum")

#' @rdname qm_reduce
#' @export
colSums <- function(x, na.rm = FALSE, dims = 1L) UseMethod("colSums")
#' @export
colSums.default <- function(x, na.rm = FALSE, dims = 1L) base::colSums(x, na.rm = na.rm, dims = dims)
#' @export
colSums.quillmere_tensor <- function(x, na.rm = FALSE, dims = 1L) reduce_matrix(x, 1L, "sum")

#' @rdname qm_reduce
#' @export
rowMeans <- function(x, na.rm = FALSE, dims = 1L) UseMethod("rowMeans")
#' @export
rowMeans.default <- function(x, na.rm = FALSE, dims = 1L) base::rowMeans(x, na.rm = na.rm, dims = dims)
#' @export
rowMeans.quillmere_tensor <- function(x, na.rm = FALSE, dims = 1L) reduce_matrix(x, 2L, "mean")

#' @rdname qm_reduce
#' @export
colMeans <- function(x, na.rm = FALSE, dims = 1L) UseMethod("colMeans")
#' @export
colMeans.default <- function(x, na.rm = FALSE, dims = 1L) base::colMeans(x, na.rm = na.rm, dims = dims)
#' @export
colMeans.quillmere_tensor <- function(x, na.rm = FALSE, dims = 1L) reduce_matrix(x, 1L, "mean")

#' Indexing tensors
#'
#' `x[i]` picks values by linear (column-major) position; a run of consecutive positions is a
#' view that shares the device memory. `x[i] <- value` returns a new tensor with those
#' positions replaced (the original tensor and its views keep their values).
#'
#' A logical tensor of `x`'s length (such as `is.na(x)` or `x > 0`) is a mask, applied on
#' the device as base R applies a logical vector: `x[mask]` returns a dimensionless tensor
#' of the selected values in column-major order, with `NA` where the mask is `NA` (a
#' zero-length R vector when nothing is selected); `x[mask] <- value` replaces the `TRUE`
#' places by `value` recycled in order (R's warning when their count is not a multiple of
#' its length). An `NA` in the mask counts as `FALSE` for a single value and is R's error
#' otherwise. As in R, a double value makes an integer tensor `"float64"`.
#'
#' @param x A `quillmere_tensor`.
#' @param i Positive linear indices (1-based), or a logical tensor mask.
#' @param value A tensor or R vector, recycled to `length(i)` when of length one (over the
#'   `TRUE` places of a mask, recycled in order).
#' @return A `quillmere_tensor`.
#' @examples
#' if (qm_available()) {
#'   x <- qm_tensor(c(10, 20, 30, 40))
#'   as.vector(x[2:3])
#'   x[c(1, 4)] <- c(-1, -4)
#'   as.vector(x)
#'   y <- qm_tensor(matrix(c(1, NA, 3, NA), 2))
#'   gaps <- qm_tensor(matrix(c(0L, 1L, 0L, 1L), 2))
#'   gaps$logical <- TRUE  # what is.na(y) gives
#'   y[gaps] <- 0
#'   as.matrix(y)
#' }
#' @name qm_indexing
NULL

#' @rdname qm_indexing
#' @export
`[.quillmere_tensor` <- function(x, i) {
  if (is_logical_tensor(i)) return(mask_select(x, i))
  qm_ensure_kernels()
  i <- index_vector(i, length(x))
  handle <- qm_retry(.Call(C_quillmere_cuda_gather, x$handle, i, length(i)))
  new_tensor(handle, length(i), x$dtype, has_dim = FALSE)
}

#' @rdname qm_indexing
#' @export
`[<-.quillmere_tensor` <- function(x, i, value) {
  if (is_logical_tensor(i)) return(mask_assign(x, i, value))
  qm_ensure_kernels()
  i <- index_vector(i, length(x))
  if (!inherits(value, "quillmere_tensor")) value <- qm_tensor(as.vector(value), x$dtype)
  if (value$dtype != x$dtype) value <- qm_cast(value, x$dtype)
  source <- if (length(value) == 1) rep(1L, length(i)) else seq_along(i)
  if (length(value) != 1 && length(value) != length(i)) {
    stop("`value` must have length one or the length of the index.", call. = FALSE)
  }
  handle <- qm_retry(.Call(C_quillmere_cuda_scatter, x$handle, i, value$handle, source))
  new_tensor(handle, x$shape, x$dtype, x$has_dim)
}

# A logical tensor (integer 0/1/NA, marked as logical) indexes as a mask; an unmarked
# integer tensor is not a mask.
is_logical_tensor <- function(i) inherits(i, "quillmere_tensor") && isTRUE(i$logical)

check_mask <- function(x, mask) {
  if (length(mask) != length(x)) stop("A logical tensor mask must have the tensor's length.", call. = FALSE)
  qm_ensure_kernels()
}

# x[mask]: the selected values in column-major order, NA where the mask is NA; a
# zero-length R vector of x's type when nothing is selected (a tensor is never empty).
mask_select <- function(x, mask) {
  check_mask(x, mask)
  out <- qm_retry(.Call(C_quillmere_cuda_mask_select, x$handle, mask$handle))
  if (is.null(out)) {
    return(if (isTRUE(x$logical)) logical() else if (x$dtype == "integer") integer() else numeric())
  }
  result <- new_tensor(out$storage, out$count, x$dtype, has_dim = FALSE)
  if (isTRUE(x$logical)) result$logical <- TRUE
  result
}

# x[mask] <- value, with R's rules: the value is recycled over the TRUE places in order
# (warning when their count is not a multiple of its length); NA in the mask counts as
# FALSE for a single value and is an error otherwise; a double value makes an integer
# tensor double, and only a logical value keeps a logical tensor logical.
mask_assign <- function(x, mask, value) {
  check_mask(x, mask)
  if (length(value) == 0) stop("replacement has length zero", call. = FALSE)
  is_tensor <- inherits(value, "quillmere_tensor")
  if (!is_tensor && !is.numeric(value) && !is.logical(value)) {
    stop("`value` must be a quillmere tensor or a numeric or logical vector.", call. = FALSE)
  }
  value_double <- if (is_tensor) value$dtype != "integer" else is.double(value)
  value_logical <- if (is_tensor) isTRUE(value$logical) else is.logical(value)
  keep_logical <- isTRUE(x$logical) && value_logical
  if (x$dtype == "integer" && value_double) x <- qm_cast(x, "float64")
  if (!is_tensor) value <- qm_tensor(as.vector(value), x$dtype)
  if (value$dtype != x$dtype) value <- qm_cast(value, x$dtype)
  out <- qm_retry(.Call(C_quillmere_cuda_mask_assign, x$handle, mask$handle, value$handle))
  if (out$partial_recycle) {
    warning("number of items to replace is not a multiple of replacement length", call. = FALSE)
  }
  result <- new_tensor(out$storage, x$shape, x$dtype, x$has_dim)
  if (keep_logical) result$logical <- TRUE
  result
}

index_vector <- function(i, n) {
  if (is.logical(i)) i <- which(rep_len(i, n))
  if (!is.numeric(i) || anyNA(i) || any(i < 1) || any(i > n) || any(i != floor(i))) {
    stop("Indices must be whole numbers between 1 and the tensor's length.", call. = FALSE)
  }
  as.integer(i)
}

#' Check a matrix on the device
#'
#' Reports whether every value is finite and whether some column is constant, without
#' bringing the matrix back to R.
#'
#' @param x A two-dimensional `quillmere_tensor`.
#' @param check_constant Test for constant columns too.
#' @return A list with logical `finite` and `constant`.
#' @examples
#' if (qm_available()) qm_validate(qm_tensor(matrix(c(1, 2, 5, 5), 2)))
#' @export
qm_validate <- function(x, check_constant = TRUE) {
  qm_ensure_kernels()
  qm_retry(.Call(C_quillmere_cuda_matrix_validate, x$handle, check_constant))
}
