#' Dense tensors on the device
#'
#' `qm_tensor()` uploads a vector, matrix or array to the device. The result keeps the
#' dimensions (a plain vector stays dimensionless) and one of three element types:
#' `"float64"` (R's doubles, bit for bit), `"float32"` (each value rounded to single
#' precision; `NA` becomes `NaN`) or `"integer"` (R's integers, `NA` included).
#' `as.array()`, `as.matrix()` and `as.vector()` bring the values back; `qm_release()` frees
#' the device memory at once instead of waiting for the garbage collector.
#'
#' Logical data (R's logicals, and the results of comparisons, `!`, `&`, `|`, `is.na()` and
#' the like) are held as `"integer"` tensors of 0, 1 and `NA` marked as logical: `x$logical`
#' is `TRUE`, and `as.array()`, `as.matrix()` and `as.vector()` give R logicals back.
#'
#' @param x An R vector, matrix or array (numeric, integer or logical).
#' @param dtype `"float64"`, `"float32"` or `"integer"`; by default `"integer"` for integer
#'   and logical data (logical data stay marked as logical) and `"float64"` otherwise.
#' @return A `quillmere_tensor`.
#' @examples
#' if (qm_available()) {
#'   x <- qm_tensor(matrix(1:6 + 0.5, 2, 3))
#'   x
#'   as.matrix(t(x))
#'   qm_release(x)
#' }
#' @export
qm_tensor <- function(x, dtype = NULL) {
  if (inherits(x, "quillmere_tensor")) return(if (is.null(dtype)) x else qm_cast(x, dtype))
  if (!is.atomic(x) || is.character(x) || is.complex(x) || length(x) == 0) {
    stop("`x` must be a non-empty numeric, integer or logical vector, matrix or array.", call. = FALSE)
  }
  logical <- is.null(dtype) && is.logical(x)
  if (is.null(dtype)) dtype <- if (is.integer(x) || is.logical(x)) "integer" else "float64"
  dims <- dim(x)
  shape <- as.integer(if (is.null(dims)) length(x) else dims)
  handle <- qm_retry(.Call(C_quillmere_cuda_from_host, as.vector(x), dtype, shape))
  new_tensor(handle, shape, dtype, has_dim = !is.null(dims), logical = logical)
}

# `logical` marks an integer tensor of 0, 1 and NA that stands for R logicals.
new_tensor <- function(handle, shape, dtype, has_dim = length(shape) > 1, logical = FALSE) {
  structure(list(handle = handle, shape = as.integer(shape), dtype = dtype, has_dim = has_dim,
                 logical = isTRUE(logical) && dtype == "integer"),
            class = "quillmere_tensor")
}

# The marked tensor's values as R logicals (dimensions kept); others unchanged.
as_marked <- function(x, values) {
  if (isTRUE(x$logical)) storage.mode(values) <- "logical"
  values
}

#' @rdname qm_tensor
#' @export
qm_release <- function(x) {
  if (inherits(x, "quillmere_tensor")) .Call(C_quillmere_cuda_release, x$handle)
  else if (inherits(x, "quillmere_sparse")) .Call(C_quillmere_cuda_sparse_release, x$handle)
  else stop("`x` must be a quillmere tensor or sparse matrix.", call. = FALSE)
  invisible(NULL)
}

#' @export
dim.quillmere_tensor <- function(x) if (x$has_dim) x$shape else NULL

#' @export
length.quillmere_tensor <- function(x) as.integer(prod(x$shape))

tensor_values <- function(x) {
  values <- as_marked(x, qm_retry(.Call(C_quillmere_cuda_to_host, x$handle)))
  if (x$has_dim) dim(values) <- x$shape
  values
}

#' @rdname qm_tensor
#' @param ... Unused.
#' @export
as.array.quillmere_tensor <- function(x, ...) {
  values <- tensor_values(x)
  if (is.null(dim(values))) dim(values) <- length(values)
  values
}

#' @rdname qm_tensor
#' @export
as.matrix.quillmere_tensor <- function(x, ...) {
  values <- tensor_values(x)
  if (length(x$shape) > 2) stop("The tensor has more than two dimensions.", call. = FALSE)
  if (is.null(dim(values))) dim(values) <- c(length(values), 1L)
  values
}

#' @rdname qm_tensor
#' @param mode Passed to [base::as.vector()].
#' @export
as.vector.quillmere_tensor <- function(x, mode = "any") {
  as.vector(as_marked(x, .Call(C_quillmere_cuda_to_host, x$handle)), mode)
}

#' @export
as.double.quillmere_tensor <- function(x, ...) as.double(as.vector(x))

#' @export
format.quillmere_tensor <- function(x, ...) {
  shape <- paste(x$shape, collapse = " x ")
  sprintf("<quillmere_tensor %s [%s]>", if (isTRUE(x$logical)) "logical" else x$dtype, shape)
}

#' @export
print.quillmere_tensor <- function(x, n = 6L, ...) {
  cat(format(x), "\n", sep = "")
  values <- tryCatch(as.vector(x), error = function(e) NULL)
  if (is.null(values)) {
    cat("  (released)\n")
  } else {
    shown <- utils::head(values, n)
    more <- if (length(values) > n) sprintf(" ... (%d more)", length(values) - n) else ""
    cat("  ", paste(format(shown), collapse = " "), more, "\n", sep = "")
  }
  invisible(x)
}

#' Casts, reshapes, transposes and broadcasts
#'
#' `qm_cast()` converts the element type (doubles to integers as [as.integer()] does).
#' `dim<-` gives the same device values a new shape without copying. `t()` transposes a
#' matrix (a vector becomes a one-row matrix). `qm_broadcast()` repeats a tensor along new
#' leading dimensions and along dimensions of extent one, NumPy-style (the tensor's
#' dimensions align with the last dimensions of `shape`).
#'
#' @param x A `quillmere_tensor`.
#' @param dtype `"float64"`, `"float32"` or `"integer"`.
#' @param shape The target dimensions.
#' @param value The new dimensions (their product must equal `length(x)`), or `NULL` for a
#'   plain vector.
#' @return A `quillmere_tensor`.
#' @examples
#' if (qm_available()) {
#'   x <- qm_tensor(1:6)
#'   dim(x) <- c(2, 3)
#'   as.matrix(qm_cast(x, "float32") / qm_tensor(2, "float32"))
#'   as.matrix(qm_broadcast(qm_tensor(c(1, 2, 3)), c(2, 3)))
#' }
#' @export
qm_cast <- function(x, dtype) {
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_cast, x$handle, dtype))
  new_tensor(handle, x$shape, dtype, x$has_dim)
}

#' @rdname qm_cast
#' @export
`dim<-.quillmere_tensor` <- function(x, value) {
  has_dim <- !is.null(value)
  shape <- as.integer(if (has_dim) value else length(x))
  handle <- qm_retry(.Call(C_quillmere_cuda_reshape, x$handle, shape))
  new_tensor(handle, shape, x$dtype, has_dim, logical = x$logical)
}

#' @rdname qm_cast
#' @export
t.quillmere_tensor <- function(x) {
  qm_ensure_kernels()
  if (length(x$shape) == 1) {
    dim(x) <- c(1L, x$shape)
    return(x)
  }
  handle <- qm_retry(.Call(C_quillmere_cuda_transpose, x$handle))
  new_tensor(handle, rev(x$shape), x$dtype, logical = x$logical)
}

#' @rdname qm_cast
#' @export
qm_broadcast <- function(x, shape) {
  qm_ensure_kernels()
  shape <- as.integer(shape)
  handle <- qm_retry(.Call(C_quillmere_cuda_broadcast, x$handle, shape))
  new_tensor(handle, shape, x$dtype, has_dim = length(shape) > 1 || x$has_dim, logical = x$logical)
}
