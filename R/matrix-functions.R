# Base R's matrix functions on tensors. crossprod() and tcrossprod() (before R 4.4), diag(),
# cov() and cor() are ordinary functions, not generics, so the package exports versions that
# send tensors to the device and everything else on to the function they mask; scale(),
# cbind() and rbind() dispatch on their own and get methods.

#' Cross products on the device
#'
#' `crossprod(x, y)` is `t(x) %*% y` and `tcrossprod(x, y)` is `x %*% t(y)`, as in base R,
#' computed by one cuBLAS product with a transpose flag (no transposed copy is made). With
#' `y` missing, `x` is used for both. Operands are tensors, R matrices or vectors (a vector
#' is a one-column matrix); integer operands are promoted to `"float64"`, and two
#' `"float32"` operands multiply in float32. Other arguments go to [base::crossprod()] (or
#' to the Matrix package's methods for its classes).
#'
#' @param x,y Tensors, R matrices or vectors; `y` may be `NULL`.
#' @param ... Passed on to the methods.
#' @return A `quillmere_tensor` matrix.
#' @examples
#' if (qm_available()) {
#'   x <- qm_tensor(matrix(c(1, -2, 0, 4, 5, 6), 3, 2))
#'   as.matrix(crossprod(x))
#'   as.matrix(tcrossprod(x, matrix(1, 4, 2)))
#' }
#' @name qm_crossprod
NULL

#' @rdname qm_crossprod
#' @export
crossprod <- function(x, y = NULL, ...) UseMethod("crossprod")

#' @export
crossprod.default <- function(x, y = NULL, ...) {
  if (inherits(y, "quillmere_tensor")) return(tensor_crossprod(x, y, TRUE))
  if (isS4(x) || isS4(y)) return(if (is.null(y)) Matrix::crossprod(x, ...) else Matrix::crossprod(x, y, ...))
  base::crossprod(x, y)
}

#' @export
crossprod.quillmere_tensor <- function(x, y = NULL, ...) tensor_crossprod(x, y, TRUE)

#' @rdname qm_crossprod
#' @export
tcrossprod <- function(x, y = NULL, ...) UseMethod("tcrossprod")

#' @export
tcrossprod.default <- function(x, y = NULL, ...) {
  if (inherits(y, "quillmere_tensor")) return(tensor_crossprod(x, y, FALSE))
  if (isS4(x) || isS4(y)) return(if (is.null(y)) Matrix::tcrossprod(x, ...) else Matrix::tcrossprod(x, y, ...))
  base::tcrossprod(x, y)
}

#' @export
tcrossprod.quillmere_tensor <- function(x, y = NULL, ...) tensor_crossprod(x, y, FALSE)

as_column_matrix <- function(x) {
  if (length(x$shape) == 1) dim(x) <- c(length(x), 1L)
  if (length(x$shape) != 2) stop("Cross products need vectors or matrices.", call. = FALSE)
  x
}

tensor_crossprod <- function(x, y, transpose_left) {
  a <- as_column_matrix(as_matrix_operand(x))
  b <- if (is.null(y)) a else as_column_matrix(as_matrix_operand(y))
  dtype <- common_float_type(a, b)
  if (a$dtype != dtype) a <- qm_cast(a, dtype)
  if (b$dtype != dtype) b <- if (is.null(y)) a else qm_cast(b, dtype)
  handle <- qm_retry(.Call(C_quillmere_cuda_crossprod, a$handle, b$handle, transpose_left))
  shape <- if (transpose_left) c(a$shape[2], b$shape[2]) else c(a$shape[1], b$shape[1])
  new_tensor(handle, shape, dtype)
}

#' Diagonal of a matrix tensor
#'
#' `diag(x)` of a matrix tensor is a tensor vector of its diagonal, of the tensor's dtype,
#' gathered on the device; `diag(v)` of a tensor vector is the matrix with `v` on its
#' diagonal (a length-one `v` gives an identity matrix of that size, as in base R).
#' Anything else goes to [base::diag()] (or to the Matrix package's methods for its
#' classes).
#'
#' @param x A `quillmere_tensor` matrix or vector, or what [base::diag()] takes.
#' @param nrow,ncol,names As for [base::diag()]; not used for tensors.
#' @return A `quillmere_tensor`: a vector for a matrix, a matrix for a vector.
#' @examples
#' if (qm_available()) {
#'   as.vector(diag(qm_tensor(matrix(1:6, 2, 3))))
#'   as.matrix(diag(qm_tensor(c(2, -1, 0.5))))
#' }
#' @export
diag <- function(x = 1, nrow, ncol, names = TRUE) {
  if (inherits(x, "quillmere_tensor")) return(tensor_diag(x))
  # Only the arguments given are passed on: base::diag() tells a missing nrow from a given one
  # by nargs() as well.
  args <- list(x)
  if (!missing(nrow)) args$nrow <- nrow
  if (!missing(ncol)) args$ncol <- ncol
  if (!missing(names)) args$names <- names
  do.call(if (isS4(x)) Matrix::diag else base::diag, args)
}

tensor_diag <- function(x) {
  if (length(x$shape) == 1) return(diagonal_matrix(x))
  if (length(x$shape) != 2) stop("`x` must be a matrix or vector tensor.", call. = FALSE)
  qm_ensure_kernels()
  k <- min(x$shape)
  positions <- 1L + (seq_len(k) - 1L) * (x$shape[1] + 1L)
  handle <- qm_retry(.Call(C_quillmere_cuda_gather, x$handle, positions, k))
  new_tensor(handle, k, x$dtype, has_dim = FALSE)
}

# diag(v): zeros broadcast from one value, then v scattered onto the diagonal. A length-one
# value is the size of an identity matrix, as in base R.
diagonal_matrix <- function(v) {
  n <- length(v)
  if (n == 1) return(qm_tensor(base::diag(as.vector(v))))
  qm_ensure_kernels()
  zeros <- qm_broadcast(qm_tensor(if (v$dtype == "integer") 0L else 0, v$dtype), c(n, n))
  positions <- 1L + (seq_len(n) - 1L) * (n + 1L)
  handle <- qm_retry(.Call(C_quillmere_cuda_scatter, zeros$handle, positions, v$handle, seq_len(n)))
  new_tensor(handle, c(n, n), v$dtype)
}

#' Bind tensors by columns or rows
#'
#' `cbind()` and `rbind()` of tensors, R matrices and R vectors give a tensor, copied
#' together on the device. As in base R, an integer part meeting a double part gives
#' `"float64"`; `"float32"` tensors stay `"float32"` unless a `"float64"` tensor is bound
#' with them (R numbers then follow the tensors, as in arithmetic). A tensor vector is a
#' column for `cbind()` and a row for `rbind()`; R vectors are recycled to the common
#' extent, with base R's warning when they do not fit it evenly. `NULL` arguments are
#' dropped.
#'
#' @param ... Tensors, R matrices or vectors.
#' @param deparse.level Unused: tensors carry no dimnames.
#' @return A `quillmere_tensor` matrix.
#' @examples
#' if (qm_available()) {
#'   x <- qm_tensor(matrix(1:4, 2))
#'   as.matrix(cbind(x, c(0.5, 1.5)))
#'   as.matrix(rbind(x, x))
#' }
#' @name qm_bind
NULL

#' @rdname qm_bind
#' @export
cbind.quillmere_tensor <- function(..., deparse.level = 1) bind_parts(list(...), by_columns = TRUE)

#' @rdname qm_bind
#' @export
rbind.quillmere_tensor <- function(..., deparse.level = 1) bind_parts(list(...), by_columns = FALSE)

bind_dtype <- function(parts) {
  tensors <- Filter(function(p) inherits(p, "quillmere_tensor"), parts)
  tensor_types <- vapply(tensors, function(p) p$dtype, "")
  has_double <- any(vapply(parts, function(p) !inherits(p, "quillmere_tensor") && is.double(p), TRUE))
  if ("float64" %in% tensor_types) "float64"
  else if ("float32" %in% tensor_types) "float32"
  else if (has_double) "float64"
  else "integer"
}

bind_parts <- function(parts, by_columns) {
  parts <- Filter(Negate(is.null), parts)
  for (p in parts) {
    if (!inherits(p, "quillmere_tensor") && (!is.atomic(p) || !(is.numeric(p) || is.logical(p)))) {
      stop("Tensors bind only with tensors, numbers and logical values.", call. = FALSE)
    }
    if (length(dim(p)) > 2 || (inherits(p, "quillmere_tensor") && length(p$shape) > 2)) {
      stop("Tensors bind only as vectors and matrices.", call. = FALSE)
    }
  }
  dtype <- bind_dtype(parts)
  along <- if (by_columns) 1L else 2L  # the extent every part must share
  extents <- vapply(parts, function(p) if (length(dim(p)) == 2) dim(p)[along] else NA_integer_, 1L)
  matrices <- !is.na(extents)
  extent <- if (any(matrices)) extents[matrices][1] else max(vapply(parts, length, 1L))
  if (any(extents[matrices] != extent)) {
    stop(sprintf("number of %s of matrices must match (see arg %d)",
                 if (by_columns) "rows" else "columns", which(matrices & extents != extent)[1]), call. = FALSE)
  }
  tensors <- lapply(seq_along(parts), function(i) {
    p <- parts[[i]]
    if (inherits(p, "quillmere_tensor")) {
      if (length(p$shape) == 1) {
        if (length(p) != extent) stop("A tensor vector must match the other parts' extent.", call. = FALSE)
        dim(p) <- if (by_columns) c(extent, 1L) else c(1L, extent)
      }
      return(if (p$dtype == dtype) p else qm_cast(p, dtype))
    }
    if (is.null(dim(p))) {
      if (extent %% length(p) != 0) {
        warning(sprintf("number of %s of result is not a multiple of vector length (arg %d)",
                        if (by_columns) "rows" else "columns", i), call. = FALSE)
      }
      p <- rep_len(p, extent)
      dim(p) <- if (by_columns) c(extent, 1L) else c(1L, extent)
    }
    qm_tensor(if (dtype == "integer") p + 0L else p + 0, dtype)
  })
  tensors <- Filter(function(p) length(p) > 0, tensors)
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_bind, lapply(tensors, function(p) p$handle), by_columns))
  shapes <- vapply(tensors, function(p) p$shape, integer(2))
  shape <- if (by_columns) c(extent, sum(shapes[2, ])) else c(sum(shapes[1, ]), extent)
  new_tensor(handle, shape, dtype)
}

#' Scale the columns of a tensor
#'
#' `scale(x, center, scale)` as base R computes it, on the device: the centre is each
#' column's mean and the scale the root mean square of the centred column (divisor
#' `n - 1`), both over the values that are not `NA` or `NaN`; numeric `center` and `scale`
#' give the values per column, `FALSE` skips the step. The result is a `"float64"` tensor
#' (`"float32"` for a `"float32"` tensor) holding base R's attributes `"scaled:center"` and
#' `"scaled:scale"` as R vectors.
#'
#' @param x A matrix (or vector) `quillmere_tensor`.
#' @param center,scale `TRUE`, `FALSE` or one number per column.
#' @return A `quillmere_tensor` matrix with the attributes base R sets.
#' @examples
#' if (qm_available()) {
#'   s <- scale(qm_tensor(matrix(c(1, 4, 2, 8, 5, 6), 3)))
#'   as.matrix(s)
#'   attr(s, "scaled:center")
#' }
#' @export
scale.quillmere_tensor <- function(x, center = TRUE, scale = TRUE) {
  if (length(x$shape) == 1) dim(x) <- c(length(x), 1L)
  if (length(x$shape) != 2) stop("`x` must be a matrix tensor.", call. = FALSE)
  nc <- x$shape[2]
  if (!is.logical(center)) {
    center <- if (is.numeric(center)) center else as.numeric(center)
    if (length(center) != nc) stop("length of 'center' must equal the number of columns of 'x'", call. = FALSE)
  }
  if (!is.logical(scale)) {
    scale <- if (is.numeric(scale)) scale else as.numeric(scale)
    if (length(scale) != nc) stop("length of 'scale' must equal the number of columns of 'x'", call. = FALSE)
  }
  if (isFALSE(center) && isFALSE(scale)) return(x)
  qm_ensure_kernels()
  input <- if (x$dtype == "float64") x else qm_cast(x, "float64")
  center_arg <- if (is.logical(center)) center else as.double(center)
  scale_arg <- if (is.logical(scale)) scale else as.double(scale)
  out <- qm_retry(.Call(C_quillmere_cuda_scale, input$handle, center_arg, scale_arg))
  result <- new_tensor(out$storage, x$shape, "float64")
  if (x$dtype == "float32") result <- qm_cast(result, "float32")
  if (isTRUE(center)) center <- out$center
  if (isTRUE(scale)) scale <- out$scale
  if (is.numeric(center)) attr(result, "scaled:center") <- center
  if (is.numeric(scale)) attr(result, "scaled:scale") <- scale
  result
}

#' Covariance and correlation matrices of a tensor
#'
#' `cov(x)` and `cor(x)` of a matrix tensor (rows are observations): the columns are
#' centred on the device and their cross products taken by one cuBLAS product, divided by
#' `n - 1` (and normalised for `cor()`). As base R's default `use = "everything"` gives
#' them, entries that involve a column holding `NA` or `NaN` are `NA`; a constant column
#' makes its correlations `NA` with base R's warning. Integer tensors give `"float64"`,
#' `"float32"` tensors `"float32"`. Anything that is not a tensor goes to [stats::cov()]
#' or [stats::cor()]; for tensors only `y = NULL`, `use = "everything"` and the Pearson
#' method are offered.
#'
#' @param x A matrix `quillmere_tensor`, or what [stats::cov()] takes.
#' @param y,use,method As for [stats::cov()].
#' @return A `quillmere_tensor` matrix.
#' @examples
#' if (qm_available()) {
#'   x <- qm_tensor(matrix(c(1, 2, 4, 8, 3, 1, 0, 2), 4))
#'   as.matrix(cov(x))
#'   as.matrix(cor(x))
#' }
#' @name qm_cov
NULL

#' @rdname qm_cov
#' @export
cov <- function(x, y = NULL, use = "everything", method = c("pearson", "kendall", "spearman")) {
  if (!inherits(x, "quillmere_tensor") && !inherits(y, "quillmere_tensor")) {
    return(stats::cov(x, y, use = use, method = method))
  }
  tensor_covariance(x, y, use, match.arg(method), correlation = FALSE)
}

#' @rdname qm_cov
#' @export
cor <- function(x, y = NULL, use = "everything", method = c("pearson", "kendall", "spearman")) {
  if (!inherits(x, "quillmere_tensor") && !inherits(y, "quillmere_tensor")) {
    return(stats::cor(x, y, use = use, method = method))
  }
  tensor_covariance(x, y, use, match.arg(method), correlation = TRUE)
}

tensor_covariance <- function(x, y, use, method, correlation) {
  if (!is.null(y)) stop("For tensors, `y` must be NULL.", call. = FALSE)
  if (!identical(use, "everything")) stop("For tensors, `use` must be \"everything\".", call. = FALSE)
  if (method != "pearson") stop("For tensors, `method` must be \"pearson\".", call. = FALSE)
  if (!inherits(x, "quillmere_tensor") || length(x$shape) != 2) {
    stop("supply both 'x' and 'y' or a matrix-like 'x'", call. = FALSE)
  }
  p <- x$shape[2]
  dtype <- if (x$dtype == "float32") "float32" else "float64"
  # With one observation there is no spread: every entry is NA, as in base R.
  if (x$shape[1] < 2) return(qm_tensor(matrix(NA_real_, p, p), dtype))
  qm_ensure_kernels()
  input <- if (x$dtype == "float64") x else qm_cast(x, "float64")
  out <- qm_retry(.Call(C_quillmere_cuda_covariance, input$handle, correlation))
  result <- new_tensor(out$storage, c(p, p), "float64")
  if (out$zero_sd) warning("the standard deviation is zero", call. = FALSE)
  if (dtype == "float32") result <- qm_cast(result, "float32")
  result
}
