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
#' the like) are held as `"integer"` tensors of 0, 1 and `NA` marked as logical: `x@logical`
#' is `TRUE`, and `as.array()`, `as.matrix()` and `as.vector()` give R logicals back.
#'
#' @param x An R vector, matrix or array (numeric, integer or logical).
#' @param object A `quillmere_tensor`, for `show()`, `str()` and `summary()`.
#' @param target,current A tensor and a tensor or R value, for `all.equal()`; compared as
#'   base R compares the values they hold.
#' @param dtype `"float64"`, `"float32"` or `"integer"`; by default `"integer"` for integer
#'   and logical data (logical data stay marked as logical) and `"float64"` otherwise.
#' @return A `quillmere_tensor`.
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(1:6 + 0.5, 2, 3))
#' x
#' str(x)
#' summary(x)
#' as.matrix(t(x))
#' all.equal(x, matrix(1:6 + 0.5, 2, 3))
#' qm_tensor(c(TRUE, NA, FALSE))
#' as.vector(qm_tensor(c(0.1, 1 / 3), dtype = "float32"))
#' qm_release(x)  # frees the device memory now
#' @export
qm_tensor <- function(x, dtype = NULL) {
  if (!is.null(dtype)) dtype <- arg_choice(dtype, "dtype", tensor_dtypes)
  if (is_tensor(x)) return(if (is.null(dtype)) x else qm_cast(x, dtype))
  if (is.factor(x)) {
    stop("`x` is a factor: its codes are not numbers. Use `as.integer(x)` for the codes or `as.numeric(as.character(x))` for the labels.", call. = FALSE)
  }
  if (!is.atomic(x) || is.character(x) || is.complex(x) || is.raw(x) || length(x) == 0) {
    refuse_argument("x", "a non-empty numeric, integer or logical vector, matrix or array", x)
  }
  logical <- is.null(dtype) && is.logical(x)
  if (is.null(dtype)) dtype <- if (is.integer(x) || is.logical(x)) "integer" else "float64"
  dims <- dim(x)
  shape <- as.integer(if (is.null(dims)) length(x) else dims)
  handle <- qm_retry(.Call(C_quillmere_cuda_from_host, as.vector(x), dtype, shape))
  new_tensor(handle, shape, dtype, has_dim = !is.null(dims), logical = logical,
             dimnames = if (!is.null(dims)) dimnames(x), names = if (is.null(dims)) names(x))
}

tensor_dtypes <- c("float64", "float32", "integer")

# "1 more row", "2,500 more columns": what a printed excerpt leaves out.
count_phrase <- function(n, noun) sprintf("%s more %s%s", format(n, big.mark = ","), noun, if (n == 1) "" else "s")

# The marked tensor's values as R logicals (dimensions kept); others unchanged.
as_marked <- function(x, values) {
  if (isTRUE(x@logical)) storage.mode(values) <- "logical"
  values
}

#' @rdname qm_tensor
#' @export
qm_release <- function(x) {
  release_handle(x)
  # On a lost device the memory cannot be freed, only uncounted: the user is told once.
  qm_note_lost_memory()
  invisible(NULL)
}

# qm_release() for the package's own intermediates, which tells nothing: a user learns of a
# lost device from the error of the call that met it and the calls after.
release_handle <- function(x) {
  if (is_tensor(x)) .Call(C_quillmere_cuda_release, x@handle)
  else if (is_sparse(x)) .Call(C_quillmere_cuda_sparse_release, x@handle)
  else refuse_argument("x", "a quillmere tensor or sparse matrix", x)
  # in place: `x@state$released <- TRUE` would go through `@<-`'s slot checks
  assign("released", TRUE, envir = x@state)
  invisible(NULL)
}

#' @export
dim.quillmere_tensor <- function(x) if (x@has_dim) x@shape else NULL

#' @export
length.quillmere_tensor <- function(x) {
  n <- prod(x@shape)
  if (n <= .Machine$integer.max) as.integer(n) else n
}

#' @export
dimnames.quillmere_tensor <- function(x) x@axis_names

#' @export
`dimnames<-.quillmere_tensor` <- function(x, value) {
  x@axis_names <- clean_dimnames(value, x)
  x
}

# A one-dimensional array's names are its dimnames, as in base R; a matrix has none.
#' @export
names.quillmere_tensor <- function(x) {
  if (!x@has_dim) return(x@value_names)
  if (length(x@shape) == 1 && !is.null(x@axis_names)) return(x@axis_names[[1]])
  NULL
}

#' @export
`names<-.quillmere_tensor` <- function(x, value) {
  if (x@has_dim && length(x@shape) == 1) {
    x@axis_names <- if (is.null(value)) NULL else clean_dimnames(list(clean_names(value, x)), x)
  } else if (x@has_dim) {
    if (!is.null(value)) stop("A matrix tensor takes row and column names: use `dimnames<-`.", call. = FALSE)
  } else {
    x@value_names <- clean_names(value, x)
  }
  x
}

tensor_values <- function(x) {
  values <- as_marked(x, qm_retry(.Call(C_quillmere_cuda_to_host, live_handle(x))))
  if (x@has_dim) {
    dim(values) <- x@shape
    dimnames(values) <- x@axis_names
  } else {
    names(values) <- x@value_names
  }
  # attributes set on the tensor by R code (scale()'s "scaled:center", ...) come along
  extra <- attributes(x)
  extra <- extra[setdiff(names(extra), c(methods::slotNames(x), "class"))]
  for (name in names(extra)) attr(values, name) <- extra[[name]]
  values
}

#' @rdname qm_tensor
#' @param ... Unused.
#' @export
as.array.quillmere_tensor <- function(x, ...) {
  values <- tensor_values(x)
  if (is.null(dim(values))) {
    labels <- names(values)
    values <- array(values, length(values), if (!is.null(labels)) list(labels))
  }
  values
}

#' @rdname qm_tensor
#' @export
as.matrix.quillmere_tensor <- function(x, ...) {
  if (length(x@shape) > 2) stop("The tensor has more than two dimensions.", call. = FALSE)
  values <- tensor_values(x)
  if (is.null(dim(values))) {
    labels <- names(values)
    values <- matrix(values, length(values), 1L, dimnames = if (!is.null(labels)) list(labels, NULL))
  }
  values
}

#' @rdname qm_tensor
#' @param mode Passed to [base::as.vector()].
#' @export
as.vector.quillmere_tensor <- function(x, mode = "any") {
  values <- as_marked(x, qm_retry(.Call(C_quillmere_cuda_to_host, live_handle(x))))
  # as.vector keeps the names of a plain vector only for modes "list" and "expression"
  if (mode %in% c("list", "expression")) names(values) <- x@value_names
  as.vector(values, mode)
}

#' @export
as.double.quillmere_tensor <- function(x, ...) as.double(as.vector(x))

#' @export
as.integer.quillmere_tensor <- function(x, ...) as.integer(as.vector(x))

#' @export
as.logical.quillmere_tensor <- function(x, ...) as.logical(as.vector(x))

#' @export
as.data.frame.quillmere_tensor <- function(x, row.names = NULL, optional = FALSE, ...) {
  as.data.frame(if (x@has_dim) as.matrix(x) else tensor_values(x), row.names = row.names, optional = optional, ...)
}

#' @method all.equal quillmere_tensor
#' @export
all.equal.quillmere_tensor <- function(target, current, ...) {
  all.equal(host_value(target), host_value(current), ...)
}

#' @rdname qm_tensor
#' @export
setMethod("all.equal", signature("ANY", "quillmere_tensor"), function(target, current, ...) {
  all.equal(host_value(target), host_value(current), ...)
})

# What base R would hold: the tensor's values with their dims and names; anything else as is.
host_value <- function(x) if (is_tensor(x)) tensor_values(x) else if (is_sparse(x)) qm_download(x) else x

dtype_label <- function(x) if (isTRUE(x@logical)) "logical" else x@dtype

#' @export
format.quillmere_tensor <- function(x, ...) {
  shape <- paste(x@shape, collapse = " x ")
  sprintf("<quillmere_tensor %s [%s] on %s>", dtype_label(x), shape, device_label())
}

device_label <- function() "cuda:0"

# The first rows and columns (or values) of a tensor, gathered on the device so that only
# what is shown comes back; NULL when the device memory is gone.
tensor_excerpt <- function(x, rows, cols, flat = FALSE) {
  tryCatch({
    if (flat || !x@has_dim || length(x@shape) != 2) {
      n <- min(length(x), rows * cols)
      part <- if (n == length(x)) x else x[seq_len(n)]
      values <- as_marked(x, qm_retry(.Call(C_quillmere_cuda_to_host, live_handle(part))))
      if (!is.null(x@value_names)) names(values) <- x@value_names[seq_len(n)]
      values
    } else {
      r <- seq_len(min(rows, x@shape[1]))
      k <- seq_len(min(cols, x@shape[2]))
      positions <- rep(r, length(k)) + rep((k - 1) * x@shape[1], each = length(r))
      part <- x[positions]
      values <- as_marked(x, qm_retry(.Call(C_quillmere_cuda_to_host, live_handle(part))))
      dim(values) <- c(length(r), length(k))
      labels <- x@axis_names
      dimnames(values) <- list(if (!is.null(labels[[1]])) labels[[1]][r] else paste0("[", r, ",]"),
                               if (!is.null(labels[[2]])) labels[[2]][k] else paste0("[,", k, "]"))
      values
    }
  }, error = function(e) NULL)
}

#' @export
print.quillmere_tensor <- function(x, rows = 6L, cols = 6L, ...) {
  cat(format(x), "\n", sep = "")
  values <- tensor_excerpt(x, rows, cols)
  if (is.null(values)) {
    released <- isTRUE(x@state$released)
    gone <- empty_pointer(x@handle) && !released
    lost <- !released && !gone && isTRUE(tryCatch(.Call(C_quillmere_cuda_device_lost, FALSE)$lost, error = function(e) FALSE))
    cat(if (gone) "  (restored without its device memory)\n"
        else if (lost) "  (its values went with the lost device)\n"
        else "  (released)\n")
    return(invisible(x))
  }
  if (is.null(dim(values))) {
    print(values, ...)
    if (length(x) > length(values)) cat(sprintf(" ... and %s more values\n", format(length(x) - length(values), big.mark = ",")))
  } else {
    print(values, ...)
    more_rows <- x@shape[1] - nrow(values)
    more_cols <- x@shape[2] - ncol(values)
    hidden <- c(if (more_rows > 0) count_phrase(more_rows, "row"), if (more_cols > 0) count_phrase(more_cols, "column"))
    if (length(hidden)) cat(" ... ", paste(hidden, collapse = " and "), "\n", sep = "")
  }
  invisible(x)
}

#' @rdname qm_tensor
#' @export
setMethod("show", "quillmere_tensor", function(object) print.quillmere_tensor(object))

#' @export
str.quillmere_tensor <- function(object, ...) {
  x <- object
  shape <- if (x@has_dim) sprintf("[%s]", paste0("1:", x@shape, collapse = ", ")) else sprintf("[1:%d]", length(x))
  values <- tensor_excerpt(x, 10L, 1L, flat = TRUE)
  shown <- if (is.null(values)) "(no device memory)" else paste(format(as.vector(values), digits = 3, trim = TRUE, drop0trailing = TRUE), collapse = " ")
  more <- if (!is.null(values) && length(x) > length(values)) " ..." else ""
  cat(sprintf(" quillmere_tensor %s %s %s%s\n", dtype_label(x), shape, shown, more))
  if (!is.null(x@axis_names)) {
    cat(" - attr(*, \"dimnames\")=")
    utils::str(x@axis_names, ...)
  }
  if (!is.null(x@value_names)) {
    cat(" - attr(*, \"names\")=")
    utils::str(x@value_names, ...)
  }
  invisible()
}

#' @export
summary.quillmere_tensor <- function(object, ...) summary(host_value(object), ...)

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
#' @examplesIf qm_available()
#' x <- qm_tensor(1:6)
#' dim(x) <- c(2, 3)
#' x
#' qm_cast(x, "float32") / qm_tensor(2, "float32")
#' t(x)
#' qm_broadcast(qm_tensor(c(1, 2, 3)), c(2, 3))
#' @export
qm_cast <- function(x, dtype) {
  arg_tensor(x, "x")
  dtype <- arg_choice(dtype, "dtype", tensor_dtypes)
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_cast, live_handle(x), dtype))
  same_names(new_tensor(handle, x@shape, dtype, x@has_dim), x)
}

#' @rdname qm_cast
#' @export
`dim<-.quillmere_tensor` <- function(x, value) {
  has_dim <- !is.null(value)
  shape <- as.integer(if (has_dim) value else length(x))
  if (has_dim && prod(as.numeric(shape)) != length(x)) {
    stop(sprintf("dims [product %.0f] do not match the length of object [%.0f]", prod(as.numeric(shape)), length(x)),
         call. = FALSE)
  }
  handle <- qm_retry(.Call(C_quillmere_cuda_reshape, live_handle(x), shape))
  new_tensor(handle, shape, x@dtype, has_dim, logical = x@logical)
}

#' @rdname qm_cast
#' @export
t.quillmere_tensor <- function(x) {
  qm_ensure_kernels()
  if (length(x@shape) == 1) {
    labels <- names(x)
    dim(x) <- c(1L, x@shape)
    if (!is.null(labels)) dimnames(x) <- list(NULL, labels)
    return(x)
  }
  handle <- qm_retry(.Call(C_quillmere_cuda_transpose, live_handle(x)))
  new_tensor(handle, rev(x@shape), x@dtype, logical = x@logical, dimnames = rev(x@axis_names))
}

#' @rdname qm_cast
#' @export
qm_broadcast <- function(x, shape) {
  arg_tensor(x, "x")
  shape <- arg_broadcast_shape(shape, x)
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_broadcast, live_handle(x), shape))
  new_tensor(handle, shape, x@dtype, has_dim = length(shape) > 1 || x@has_dim, logical = x@logical)
}

# A target shape for broadcasting: whole positive extents, as many as the tensor has or more,
# each of the tensor's extents (aligned with the last ones of the target) 1 or equal.
arg_broadcast_shape <- function(shape, x) {
  ok <- is.numeric(shape) && !is.object(shape) && length(shape) >= 1 && length(shape) <= 8 &&
    all(is.finite(shape) & shape == trunc(shape) & shape >= 1 & shape <= .Machine$integer.max)
  if (!ok) refuse_argument("shape", "one to eight whole positive extents", shape)
  shape <- as.integer(shape)
  aligned <- utils::tail(shape, length(x@shape))
  if (length(x@shape) > length(shape) || any(x@shape != 1L & x@shape != aligned)) {
    stop(sprintf(paste0("`x` (%s) cannot be broadcast to `shape` (%s): each extent of `x`, aligned with ",
                        "the last extents of `shape`, must be 1 or equal to it."),
                 paste(x@shape, collapse = " x "), paste(shape, collapse = " x ")), call. = FALSE)
  }
  shape
}
