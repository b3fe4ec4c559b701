# Base R's matrix functions on tensors. crossprod() and tcrossprod() (before R 4.4), diag(),
# cov() and cor() are ordinary functions: the methods below make S4 generics of them whose
# default is the function itself, shared with any other package that does the same (Matrix).
# scale(), cbind() and rbind() dispatch on their own and get S3 methods.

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
#' @examplesIf qm_available()
#' m <- matrix(c(1, -2, 0, 4, 5, 6), 3, 2)
#' x <- qm_tensor(m)
#' crossprod(x)
#' all.equal(as.matrix(crossprod(x)), crossprod(m))
#' tcrossprod(x, matrix(1, 4, 2))
#' @name qm_crossprod
NULL

#' @rdname qm_crossprod
#' @export
setMethod("crossprod", signature("quillmere_tensor", "ANY"), function(x, y = NULL, ...) tensor_crossprod(x, y, TRUE))
#' @rdname qm_crossprod
#' @export
setMethod("crossprod", signature("ANY", "quillmere_tensor"), function(x, y = NULL, ...) tensor_crossprod(x, y, TRUE))
#' @rdname qm_crossprod
#' @export
setMethod("crossprod", signature("quillmere_tensor", "quillmere_tensor"), function(x, y = NULL, ...) tensor_crossprod(x, y, TRUE))
#' @rdname qm_crossprod
#' @export
setMethod("tcrossprod", signature("quillmere_tensor", "ANY"), function(x, y = NULL, ...) tensor_crossprod(x, y, FALSE))
#' @rdname qm_crossprod
#' @export
setMethod("tcrossprod", signature("ANY", "quillmere_tensor"), function(x, y = NULL, ...) tensor_crossprod(x, y, FALSE))
#' @rdname qm_crossprod
#' @export
setMethod("tcrossprod", signature("quillmere_tensor", "quillmere_tensor"), function(x, y = NULL, ...) tensor_crossprod(x, y, FALSE))

as_column_matrix <- function(x) {
  if (length(x@shape) == 1) dim(x) <- c(length(x), 1L)
  if (length(x@shape) != 2) stop("Cross products need vectors or matrices.", call. = FALSE)
  x
}

# As base R: a vector is a column, but the right operand of crossprod() and the left one of
# tcrossprod() lie along the extent the product runs over (the matrix's rows for crossprod,
# its columns for tcrossprod), or across it when the matrix has just one; the right operand
# of tcrossprod() is a row beside a one-row matrix.
orient_vector <- function(v, m, transpose_left) {
  n <- length(v)
  shared <- if (transpose_left) m@shape[1] else m@shape[2]
  along <- if (transpose_left) c(n, 1L) else c(1L, n)
  if (n == shared) dim(v) <- along else if (shared == 1) dim(v) <- rev(along)
  v
}

tensor_crossprod <- function(x, y, transpose_left) {
  a <- as_matrix_operand(x)
  b <- if (is.null(y)) a else as_matrix_operand(y)
  axis <- if (transpose_left) 2L else 1L
  labels <- product_names(matrix_names(a, axis), matrix_names(b, axis))
  vector_a <- length(a@shape) == 1
  vector_b <- !is.null(y) && length(b@shape) == 1
  a <- as_column_matrix(a)
  b <- if (is.null(y)) a else as_column_matrix(b)
  if (vector_a && !vector_b && !is.null(y) && !transpose_left) a <- orient_vector(a, b, transpose_left)
  if (vector_b && !vector_a && transpose_left) b <- orient_vector(b, a, transpose_left)
  if (vector_b && !vector_a && !transpose_left && a@shape[1] == 1) dim(b) <- c(1L, length(b))
  if (a@shape[3L - axis] != b@shape[3L - axis]) stop("non-conformable arguments", call. = FALSE)
  dtype <- common_float_type(a, b)
  if (a@dtype != dtype) a <- qm_cast(a, dtype)
  if (b@dtype != dtype) b <- if (is.null(y)) a else qm_cast(b, dtype)
  handle <- qm_retry(.Call(C_quillmere_cuda_crossprod, live_handle(a), live_handle(b), transpose_left))
  shape <- c(a@shape[axis], b@shape[axis])
  new_tensor(handle, shape, dtype, dimnames = labels)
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
#' @examplesIf qm_available()
#' diag(qm_tensor(matrix(1:6, 2, 3)))
#' diag(qm_tensor(c(2, -1, 0.5)))
#' diag(2)  # anything else is base R's
#' @rdname qm_diag
#' @export
setMethod("diag", "quillmere_tensor", function(x = 1, nrow, ncol, names = TRUE) tensor_diag(x, names))

tensor_diag <- function(x, names = TRUE) {
  if (length(x@shape) == 1) return(diagonal_matrix(x))
  if (length(x@shape) != 2) stop("'x' is an array, but not one-dimensional.", call. = FALSE)
  qm_ensure_kernels()
  k <- min(x@shape)
  positions <- 1L + (seq_len(k) - 1L) * (x@shape[1] + 1L)
  handle <- qm_retry(.Call(C_quillmere_cuda_gather, live_handle(x), positions, k))
  out <- new_tensor(handle, k, x@dtype, has_dim = FALSE, logical = x@logical)
  # as base R: the diagonal is named when the row and column names agree along it
  labels <- x@axis_names
  if (isTRUE(names) && !is.null(labels[[1]]) && !is.null(labels[[2]]) &&
      identical(labels[[1]][seq_len(k)], labels[[2]][seq_len(k)])) {
    names(out) <- labels[[1]][seq_len(k)]
  }
  out
}

# diag(v): zeros broadcast from one value, then v scattered onto the diagonal. A length-one
# value is the size of an identity matrix, as in base R (of doubles, or float32 for a
# float32 tensor); size zero gives base R's empty matrix, which a tensor cannot hold.
diagonal_matrix <- function(v) {
  n <- length(v)
  if (n == 1) {
    size <- as.integer(as.vector(v))
    if (is.na(size)) stop("invalid 'nrow' value (too large or NA)", call. = FALSE)
    if (size < 0) stop("invalid 'nrow' value (< 0)", call. = FALSE)
    if (size == 0) return(matrix(0, 0, 0))
    dtype <- if (v@dtype == "float32") "float32" else "float64"
    v <- qm_tensor(rep(1, size), dtype)
    n <- size
  }
  qm_ensure_kernels()
  zeros <- qm_broadcast(qm_tensor(if (v@dtype == "integer") 0L else 0, v@dtype), c(n, n))
  positions <- 1L + (seq_len(n) - 1L) * (n + 1L)
  handle <- qm_retry(.Call(C_quillmere_cuda_scatter, live_handle(zeros), positions, live_handle(v), seq_len(n)))
  new_tensor(handle, c(n, n), v@dtype, logical = v@logical)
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
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(1:4, 2))
#' cbind(x, c(0.5, 1.5))
#' rbind(x, x, 9L)
#' @name qm_bind
NULL

#' @rdname qm_bind
#' @export
cbind.quillmere_tensor <- function(..., deparse.level = 1) {
  bind_parts(list(...), by_columns = TRUE, part_labels(substitute(list(...)), deparse.level))
}

#' @rdname qm_bind
#' @export
rbind.quillmere_tensor <- function(..., deparse.level = 1) {
  bind_parts(list(...), by_columns = FALSE, part_labels(substitute(list(...)), deparse.level))
}

# What base R names a vector part's row or column: the argument's name, else (with
# deparse.level 1) the symbol it was given as, or (with 2) any deparsed expression.
part_labels <- function(calls, deparse.level) {
  calls <- as.list(calls)[-1]
  given <- names(calls)
  if (is.null(given)) given <- rep("", length(calls))
  vapply(seq_along(calls), function(k) {
    if (nzchar(given[k])) return(given[k])
    expr <- calls[[k]]
    if (deparse.level == 1 && is.symbol(expr)) return(as.character(expr))
    if (deparse.level == 2) return(paste(deparse(expr, width.cutoff = 500L), collapse = " "))
    ""
  }, "")
}

bind_dtype <- function(parts) {
  tensors <- Filter(function(p) inherits(p, "quillmere_tensor"), parts)
  tensor_types <- vapply(tensors, function(p) p@dtype, "")
  has_double <- any(vapply(parts, function(p) !inherits(p, "quillmere_tensor") && is.double(p), TRUE))
  if ("float64" %in% tensor_types) "float64"
  else if ("float32" %in% tensor_types) "float32"
  else if (has_double) "float64"
  else "integer"
}

bind_parts <- function(parts, by_columns, part_names = rep("", length(parts))) {
  kept <- !vapply(parts, is.null, TRUE)
  parts <- parts[kept]
  part_names <- part_names[kept]
  for (p in parts) {
    if (!inherits(p, "quillmere_tensor") && (!is.atomic(p) || !(is.numeric(p) || is.logical(p)))) {
      stop("Tensors bind only with tensors, numbers and logical values.", call. = FALSE)
    }
    if (length(dim(p)) > 2 || (inherits(p, "quillmere_tensor") && length(p@shape) > 2)) {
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
  along_names <- NULL   # the shared extent's names: those of the first part that has them
  # as base R: a vector gives its names only when its length is the extent, and, unless a
  # matrix has names along the extent, none does once a named vector is longer than it
  matrix_names <- any(vapply(parts, function(p) length(dim(p)) == 2 && !is.null(dimnames(p)[[along]]), TRUE))
  vector_names_ok <- matrix_names ||
    !any(vapply(parts, function(p) length(dim(p)) != 2 && !is.null(names(p)) && length(p) > extent, TRUE))
  bound_names <- list() # each part's names along the binding direction
  warned <- FALSE
  tensors <- lapply(seq_along(parts), function(i) {
    p <- parts[[i]]
    is_matrix <- length(dim(p)) == 2
    labels <- if (is_matrix) dimnames(p) else NULL
    if (is_matrix) {
      if (is.null(along_names)) along_names <<- labels[[along]]
      count <- dim(p)[3L - along]
      bound_names[[i]] <<- if (!is.null(labels[[3L - along]])) labels[[3L - along]] else rep("", count)
    } else {
      if (is.null(along_names) && vector_names_ok && length(p) == extent && !is.null(names(p))) along_names <<- names(p)
      bound_names[[i]] <<- part_names[i]
    }
    if (!is_matrix && extent %% length(p) != 0 && !warned) {
      warned <<- TRUE  # base R warns for the first such vector only
      warning(sprintf("number of %s of result is not a multiple of vector length (arg %d)",
                      if (by_columns) "rows" else "columns", i), call. = FALSE)
    }
    vector_shape <- if (by_columns) c(extent, 1L) else c(1L, extent)
    if (is_tensor(p)) {
      if (!is_matrix) {
        p <- if (length(p) == extent) p else gather_positions(p, rep_len(seq_len(length(p)), extent))
        dim(p) <- vector_shape
      }
      return(if (p@dtype == dtype) p else qm_cast(p, dtype))
    }
    if (!is_matrix) {
      p <- rep_len(p, extent)
      dim(p) <- vector_shape
    }
    qm_tensor(if (dtype == "integer") p + 0L else p + 0, dtype)
  })
  keep <- vapply(tensors, function(p) length(p) > 0, TRUE)
  tensors <- tensors[keep]
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_bind, lapply(tensors, function(p) live_handle(p)), by_columns))
  shapes <- vapply(tensors, function(p) p@shape, integer(2))
  shape <- if (by_columns) c(extent, sum(shapes[2, ])) else c(sum(shapes[1, ]), extent)
  bound <- unlist(bound_names[keep])
  if (all(bound == "")) bound <- NULL
  dimnames <- if (by_columns) list(along_names, bound) else list(bound, along_names)
  logical <- all(vapply(parts, function(p) if (is_tensor(p)) isTRUE(p@logical) else is.logical(p), TRUE))
  new_tensor(handle, shape, dtype, logical = logical,
             dimnames = if (!is.null(along_names) || !is.null(bound)) dimnames)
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
#' Device memory: besides `x` and the result, two doubles per column (centres and scales);
#' for a `"float32"` or `"integer"` tensor also a float64 copy of `x` and the float64 result
#' before it is cast. All of it is freed when the call returns.
#'
#' @param x A matrix (or vector) `quillmere_tensor`.
#' @param center,scale `TRUE`, `FALSE` or one number per column.
#' @return A `quillmere_tensor` matrix with the attributes base R sets.
#' @examplesIf qm_available()
#' m <- matrix(c(1, 4, 2, 8, 5, 6), 3)
#' s <- scale(qm_tensor(m))
#' s
#' attr(s, "scaled:center")
#' all.equal(as.matrix(s), scale(m), check.attributes = FALSE)
#' scale(qm_tensor(m), center = FALSE, scale = c(2, 4))
#' @export
scale.quillmere_tensor <- function(x, center = TRUE, scale = TRUE) {
  # as base R's as.matrix(): a vector's names become the row names
  labels <- if (length(x@shape) == 1) (if (!is.null(names(x))) list(names(x), NULL)) else x@axis_names
  column <- length(x@shape) == 1
  if (column) dim(x) <- c(length(x), 1L)
  if (length(x@shape) != 2) stop("`x` must be a matrix tensor.", call. = FALSE)
  nc <- x@shape[2]
  if (!is.logical(center)) {
    center <- if (is.numeric(center)) center else as.numeric(center)
    if (length(center) != nc) stop("length of 'center' must equal the number of columns of 'x'", call. = FALSE)
  }
  if (!is.logical(scale)) {
    scale <- if (is.numeric(scale)) scale else as.numeric(scale)
    if (length(scale) != nc) stop("length of 'scale' must equal the number of columns of 'x'", call. = FALSE)
  }
  if (isFALSE(center) && isFALSE(scale)) {
    x@axis_names <- labels
    return(x)
  }
  qm_ensure_kernels()
  # what is made on the way (views, float64 copies of an integer or float32 tensor) is freed
  # on return
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  if (column) scratch$add(x)  # the one-column view made above
  input <- if (x@dtype == "float64") x else scratch$keep(qm_cast(x, "float64"))
  center_arg <- if (is.logical(center)) center else as.double(center)
  scale_arg <- if (is.logical(scale)) scale else as.double(scale)
  out <- qm_retry(.Call(C_quillmere_cuda_scale, live_handle(input), center_arg, scale_arg))
  result <- new_tensor(out$storage, x@shape, "float64", dimnames = labels)
  if (x@dtype == "float32") result <- qm_cast(scratch$keep(result), "float32")
  if (isTRUE(center)) center <- stats::setNames(out$center, labels[[2]])
  if (isTRUE(scale)) scale <- stats::setNames(out$scale, labels[[2]])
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
#' @examplesIf qm_available()
#' m <- matrix(c(1, 2, 4, 8, 3, 1, 0, 2), 4)
#' x <- qm_tensor(m)
#' cov(x)
#' cor(x)
#' all.equal(as.matrix(cor(x)), cor(m))
#' @name qm_cov
NULL

#' @rdname qm_cov
#' @export
setMethod("cov", "quillmere_tensor", function(x, y = NULL, use = "everything", method = c("pearson", "kendall", "spearman")) {
  tensor_covariance(x, y, use, match.arg(method), correlation = FALSE)
})
#' @rdname qm_cov
#' @export
setMethod("cor", "quillmere_tensor", function(x, y = NULL, use = "everything", method = c("pearson", "kendall", "spearman")) {
  tensor_covariance(x, y, use, match.arg(method), correlation = TRUE)
})

tensor_covariance <- function(x, y, use, method, correlation) {
  if (!is.null(y)) stop("For tensors, `y` must be NULL.", call. = FALSE)
  if (!identical(use, "everything")) stop("For tensors, `use` must be \"everything\".", call. = FALSE)
  if (method != "pearson") stop("For tensors, `method` must be \"pearson\".", call. = FALSE)
  if (!inherits(x, "quillmere_tensor") || length(x@shape) != 2) {
    stop("supply both 'x' and 'y' or a matrix-like 'x'", call. = FALSE)
  }
  p <- x@shape[2]
  dtype <- if (x@dtype == "float32") "float32" else "float64"
  # With one observation there is no spread: every entry is NA, as in base R.
  # as base R: rows and columns are named by the columns' names
  columns <- x@axis_names[[2]]
  labels <- if (!is.null(columns)) list(columns, columns)
  if (x@shape[1] < 2) return(qm_tensor(matrix(NA_real_, p, p, dimnames = labels), dtype))
  qm_ensure_kernels()
  input <- if (x@dtype == "float64") x else qm_cast(x, "float64")
  out <- qm_retry(.Call(C_quillmere_cuda_covariance, live_handle(input), correlation))
  result <- new_tensor(out$storage, c(p, p), "float64", dimnames = labels)
  if (out$zero_sd) warning("the standard deviation is zero", call. = FALSE)
  if (dtype == "float32") result <- qm_cast(result, "float32")
  result
}
