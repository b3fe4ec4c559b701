#' Indexing tensors
#'
#' Tensors index as R vectors and matrices do, on the device: the subscripts are resolved
#' on the host (they are R values, or logical tensors as long as one extent), and the
#' values move by one gather or scatter kernel; the tensor itself never comes back.
#'
#' - `x[i]` picks values by linear (column-major) position: positive, negative, zero,
#'   logical (recycled), character (the names) or `NA` subscripts, with base R's answers
#'   (`NA` where a position is `NA` or past the end). A run of consecutive positions is a
#'   view that shares the device memory. `x[m]` with a two-column index matrix `m` picks one
#'   value per row of `m` (numbers or dimnames).
#' - `x[i, j]`, `x[i, ]`, `x[, j]` of a matrix tensor, with the same kinds of subscript
#'   per dimension, a logical tensor included; `drop = TRUE` drops extents of one as base R
#'   does. Out-of-range subscripts give base R's "subscript out of bounds".
#' - `x[i] <- value` and `x[i, j] <- value` return a new tensor (the original tensor and its
#'   views keep their values). `value` is recycled as base R recycles it, with its warning
#'   (or, for a matrix, its error) when the lengths do not fit; a repeated position takes
#'   the last value, as in R. A double value makes an integer or logical tensor
#'   `"float64"`, and only logical values keep a logical tensor logical. Assigning past the
#'   end of a dimensionless tensor lengthens it, filling with `NA`.
#' - A logical tensor of `x`'s length (such as `is.na(x)` or `x > 0`) is a mask, applied
#'   without leaving the device: `x[mask]` and `x[mask] <- value`.
#' - `head()` and `tail()` take the first or last rows of a matrix (values of a vector).
#'
#' A selection of nothing (`x[0]`, `x[integer(0)]`, `x[, 0]`) is base R's empty vector or
#' matrix of the tensor's type, since a tensor holds at least one value.
#'
#' @param x A `quillmere_tensor`.
#' @param i,j Subscripts: numbers, logicals, names, a logical tensor, or (for `i`) an index
#'   matrix.
#' @param ... Unused.
#' @param drop Drop extents of one from a matrix selection.
#' @param value A tensor or R vector of replacement values.
#' @param n,keepnums,addrownums As for [utils::head()] and [utils::tail()].
#' @return A `quillmere_tensor`.
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(1:12 + 0.5, 3, dimnames = list(c("a", "b", "c"), NULL)))
#' x[2, ]
#' x[c("a", "c"), 2:3]
#' x[-1, 4, drop = FALSE]
#' x[[5]]
#' which(x > 6)
#' x[x > 6] <- 0
#' x[1, ] <- c(-1, -2, -3, -4)
#' head(x, 2)
#' tail(x, 1)
#' @name qm_indexing
NULL

#' @rdname qm_indexing
#' @export
`[.quillmere_tensor` <- function(x, i, j, ..., drop = TRUE) {
  subscripts <- nargs() - !missing(drop)
  if (subscripts <= 2) {
    if (missing(i)) return(x)
    if (is_logical_tensor(i) && length(i) == length(x)) return(mask_select(x, i))
    if (is.matrix(i) && length(x@shape) > 1 && x@has_dim && ncol(i) == length(x@shape) && !is.logical(i)) {
      return(select_positions(x, matrix_positions(x, i), names = NULL))
    }
    positions <- linear_positions(x, i)
    return(select_positions(x, positions$index, positions$names))
  }
  if (!x@has_dim || length(x@shape) != 2 || subscripts != 3) stop("incorrect number of dimensions", call. = FALSE)
  rows <- if (missing(i)) NULL else axis_positions(x, i, 1L)
  cols <- if (missing(j)) NULL else axis_positions(x, j, 2L)
  select_grid(x, rows, cols, drop)
}

#' @rdname qm_indexing
#' @export
`[<-.quillmere_tensor` <- function(x, i, j, ..., value) {
  subscripts <- nargs() - 1L
  check_value(value)
  if (subscripts <= 2) {
    if (missing(i)) return(assign_positions(x, seq_len(length(x)), value, matrix_like = FALSE))
    if (is_logical_tensor(i) && length(i) == length(x)) return(mask_assign(x, i, value))
    if (is.matrix(i) && x@has_dim && ncol(i) == length(x@shape) && !is.logical(i)) {
      return(assign_positions(x, matrix_positions(x, i), value, matrix_like = FALSE))
    }
    positions <- linear_positions(x, i, assigning = TRUE)
    return(assign_positions(x, positions$index, value, matrix_like = FALSE))
  }
  if (!x@has_dim || length(x@shape) != 2 || subscripts != 3) stop("incorrect number of subscripts on matrix", call. = FALSE)
  rows <- if (missing(i)) seq_len(x@shape[1]) else axis_positions(x, i, 1L)
  cols <- if (missing(j)) seq_len(x@shape[2]) else axis_positions(x, j, 2L)
  # as base R: an NA row or column refuses several values even when the other subscript
  # selects nothing
  if (length(value) > 1 && (anyNA(rows) || anyNA(cols))) stop("NAs are not allowed in subscripted assignments", call. = FALSE)
  positions <- rep(rows, length(cols)) + rep((cols - 1) * x@shape[1], each = length(rows))
  assign_positions(x, positions, value, matrix_like = TRUE, grid = list(rows = rows, cols = cols))
}

# A logical tensor (integer 0/1/NA, marked as logical) indexes as a mask; an unmarked
# integer tensor is not a mask.
is_logical_tensor <- function(i) is_tensor(i) && isTRUE(i@logical)

# A subscript that is a tensor comes to the host: it is as long as an extent or an index
# list, never the size of the data.
host_subscript <- function(i) {
  if (is_tensor(i)) return(as.vector(i))
  if (is.factor(i)) return(as.character(i))
  if (!is.null(i) && !is.atomic(i)) stop(sprintf("invalid subscript type '%s'", typeof(i)), call. = FALSE)
  i
}

# Linear positions for x[i]: 1-based, NA where base R gives NA. `names` are the result's.
linear_positions <- function(x, i, assigning = FALSE) {
  i <- host_subscript(i)
  n <- length(x)
  labels <- x@value_names
  if (is.null(i)) i <- integer()
  if (is.character(i)) {
    index <- match(i, labels)
    if (assigning && anyNA(index)) stop("Assigning to new names is not supported for tensors.", call. = FALSE)
    return(list(index = index, names = if (!is.null(labels)) labels[index]))
  }
  if (is.logical(i)) {
    # recycled to the longer of the two; NA selects NA, and TRUE past the end selects NA
    # (or, when assigning, a new position)
    len <- max(n, length(i))
    index <- seq_len(len)[rep_len(i, len)]
    if (!assigning) index[!is.na(index) & index > n] <- NA
  } else if (is.numeric(i)) {
    if (any(is.infinite(i))) i[is.infinite(i)] <- NA
    index <- trunc(i)
    if (any(index < 0, na.rm = TRUE)) {
      if (any(index > 0, na.rm = TRUE) || anyNA(index)) {
        stop("only 0's may be mixed with negative subscripts", call. = FALSE)
      }
      index <- seq_len(n)[index]
    } else {
      index <- index[is.na(index) | index != 0]
      if (!assigning) index[!is.na(index) & index > n] <- NA
    }
  } else {
    stop(sprintf("invalid subscript type '%s'", typeof(i)), call. = FALSE)
  }
  list(index = index, names = if (!is.null(labels)) labels[index])
}

# Positions of an index matrix: one row per value, numbers or dimnames.
matrix_positions <- function(x, m) {
  shape <- x@shape
  if (is.character(m)) {
    m <- vapply(seq_along(shape), function(k) {
      hit <- match(m[, k], x@axis_names[[k]])
      if (anyNA(hit)) stop("subscript out of bounds", call. = FALSE)
      hit
    }, integer(nrow(m)))
    if (is.null(dim(m))) m <- matrix(m, nrow = 1)
  }
  m <- trunc(m)
  if (any(m < 0, na.rm = TRUE)) stop("negative values are not allowed in a matrix subscript", call. = FALSE)
  keep <- apply(m, 1, function(r) all(is.na(r) | r != 0))
  m <- m[keep, , drop = FALSE]
  if (any(t(m) > shape, na.rm = TRUE)) stop("subscript out of bounds", call. = FALSE)
  strides <- cumprod(c(1, shape[-length(shape)]))
  as.vector((m - 1) %*% strides + 1)
}

# Positions along one extent for x[i, j], with base R's errors.
axis_positions <- function(x, i, axis) {
  i <- host_subscript(i)
  extent <- x@shape[axis]
  if (is.null(i)) return(integer())
  if (is.character(i)) {
    labels <- x@axis_names[[axis]]
    index <- match(i, labels)
    if (anyNA(index)) stop("subscript out of bounds", call. = FALSE)
    return(index)
  }
  if (is.logical(i)) {
    if (length(i) > extent) stop("(subscript) logical subscript too long", call. = FALSE)
    index <- seq_len(extent)[rep_len(i, extent)]
  } else if (is.numeric(i)) {
    index <- trunc(i)
    # as base R: a position past the extent is out of bounds before any mixing is looked at
    if (any(index > extent, na.rm = TRUE)) stop("subscript out of bounds", call. = FALSE)
    if (any(index < 0, na.rm = TRUE)) {
      if (any(index > 0, na.rm = TRUE) || anyNA(index)) stop("only 0's may be mixed with negative subscripts", call. = FALSE)
      index <- seq_len(extent)[index]
    } else {
      index <- index[is.na(index) | index != 0]
    }
  } else {
    stop(sprintf("invalid subscript type '%s'", typeof(i)), call. = FALSE)
  }
  if (any(index > extent, na.rm = TRUE)) stop("subscript out of bounds", call. = FALSE)
  index
}

# Base R's empty vector of the tensor's type.
empty_like <- function(x) {
  if (isTRUE(x@logical)) logical() else if (x@dtype == "integer") integer() else numeric()
}

# Gathers the values at `index` (NA positions give NA) into a dimensionless tensor.
gather_positions <- function(x, index) {
  qm_ensure_kernels()
  missing <- is.na(index)
  safe <- index
  safe[missing] <- 1
  handle <- qm_retry(.Call(C_quillmere_cuda_gather, live_handle(x), as.integer(safe), length(safe)))
  out <- new_tensor(handle, length(safe), x@dtype, has_dim = FALSE, logical = x@logical)
  if (any(missing)) {
    mask <- qm_tensor(missing)
    on.exit(release_handle(mask), add = TRUE)
    out <- mask_assign(out, mask, if (x@dtype == "integer") NA_integer_ else NA_real_, keep_type = TRUE)
  }
  out
}

select_positions <- function(x, index, names) {
  if (length(index) == 0) {
    empty <- empty_like(x)
    if (!is.null(x@value_names)) names(empty) <- character()
    return(empty)
  }
  out <- gather_positions(x, index)
  if (!is.null(names)) out@value_names <- as.character(names)
  out
}

# x[rows, cols] with base R's dims, names and drop.
select_grid <- function(x, rows, cols, drop) {
  shape <- x@shape
  all_rows <- is.null(rows)
  all_cols <- is.null(cols)
  if (all_rows) rows <- seq_len(shape[1])
  if (all_cols) cols <- seq_len(shape[2])
  labels <- x@axis_names
  row_names <- if (!is.null(labels[[1]])) labels[[1]][rows]
  col_names <- if (!is.null(labels[[2]])) labels[[2]][cols]
  out_names <- if (is.null(row_names) && is.null(col_names)) NULL else list(row_names, col_names)
  if (!is.null(out_names)) names(out_names) <- names(labels)
  if (length(rows) == 0 || length(cols) == 0) {
    empty <- empty_like(x)
    return(if (isTRUE(drop) && (length(rows) == 1 || length(cols) == 1)) empty
           else array(empty, c(length(rows), length(cols)), out_names))
  }
  if (all_rows && all_cols) {
    out <- x
  } else if (!anyNA(rows) && !anyNA(cols)) {
    # one thread per selected value, reading each column's rows in turn
    qm_ensure_kernels()
    handle <- qm_retry(.Call(C_quillmere_cuda_gather_2d, live_handle(x), as.integer(rows), as.integer(cols)))
    out <- new_tensor(handle, c(length(rows), length(cols)), x@dtype, logical = x@logical)
  } else {
    positions <- rep(rows, length(cols)) + rep((cols - 1) * shape[1], each = length(rows))
    out <- gather_positions(x, positions)
  }
  dims <- c(length(rows), length(cols))
  if (isTRUE(drop) && any(dims == 1)) {
    if (out@has_dim) dim(out) <- NULL
    kept <- which(dims != 1)
    # a single value keeps the names of the one dimension that has any, as base R's drop does
    if (length(kept) == 0) kept <- which(!vapply(out_names, is.null, TRUE))
    if (length(kept) == 1) out@value_names <- out_names[[kept]]
    return(out)
  }
  if (!identical(out@shape, as.integer(dims)) || !out@has_dim) dim(out) <- dims
  out@axis_names <- out_names
  if (!is.null(out_names) && all(vapply(out_names, is.null, TRUE))) out@axis_names <- NULL
  out
}

check_value <- function(value) {
  if (is_tensor(value)) return(invisible())
  if (is.factor(value) || !(is.numeric(value) || is.logical(value)) || (is.object(value) && !is.numeric(value))) {
    stop("`value` must be a quillmere tensor or a numeric or logical vector.", call. = FALSE)
  }
}

# The dtype a tensor takes to hold `value`, as base R promotes vectors on assignment.
assignment_dtype <- function(x, value) {
  value_double <- if (is_tensor(value)) value@dtype != "integer" else is.double(value)
  if (x@dtype == "integer" && value_double) {
    if (is_tensor(value)) value@dtype else "float64"
  } else {
    x@dtype
  }
}

# x[index] <- value for 1-based positions (NA positions are skipped when the value is a
# single one, base R's error otherwise). Positions past the end lengthen a vector.
assign_positions <- function(x, index, value, matrix_like, grid = NULL) {
  if (length(value) == 0) {
    if (length(index) == 0) return(x)
    stop("replacement has length zero", call. = FALSE)
  }
  if (anyNA(index)) {
    if (length(value) > 1) stop("NAs are not allowed in subscripted assignments", call. = FALSE)
    index <- index[!is.na(index)]
  }
  keep_logical <- isTRUE(x@logical) && (if (is_tensor(value)) isTRUE(value@logical) else is.logical(value))
  dtype <- assignment_dtype(x, value)
  # base R promotes the vector even when nothing is replaced
  if (length(index) == 0) return(if (x@dtype != dtype) qm_cast(x, dtype) else with_logical(x, keep_logical))
  count <- length(index)
  if (count %% length(value) != 0 || length(value) > count) {
    if (matrix_like) stop("number of items to replace is not a multiple of replacement length", call. = FALSE)
    warning("number of items to replace is not a multiple of replacement length", call. = FALSE)
  }
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  n <- length(x)
  if (max(index) > n) {
    if (x@has_dim && matrix_like) stop("subscript out of bounds", call. = FALSE)
    # as base R: x[i] <- value past the end of an array drops its dims and dimnames
    if (x@has_dim) x <- scratch$keep(drop_dims(x))
    grown <- gather_positions(x, c(seq_len(n), rep(NA, max(index) - n)))
    if (!is.null(x@value_names)) grown@value_names <- c(x@value_names, rep("", max(index) - n))
    x <- scratch$keep(grown)
  }
  if (x@dtype != dtype) x <- scratch$keep(qm_cast(x, dtype))
  value <- operand_in_dtype(value, dtype, scratch)
  qm_ensure_kernels()
  whole_grid <- !is.null(grid) && !anyNA(grid$rows) && !anyNA(grid$cols) && !anyDuplicated(grid$rows) &&
    !anyDuplicated(grid$cols) && length(value) %in% c(1L, count)
  if (whole_grid) {
    # rows and columns each written once: one thread per value of the block
    handle <- qm_retry(.Call(C_quillmere_cuda_scatter_2d, live_handle(x), as.integer(grid$rows),
                             as.integer(grid$cols), live_handle(value)))
  } else {
    # Base R assigns in order, so a repeated position keeps its last value; the kernel
    # writes each position once.
    last <- !duplicated(index, fromLast = TRUE)
    source <- (which(last) - 1L) %% length(value) + 1L
    handle <- qm_retry(.Call(C_quillmere_cuda_scatter, live_handle(x), as.integer(index[last]), live_handle(value),
                             as.integer(source)))
  }
  same_names(new_tensor(handle, x@shape, dtype, x@has_dim, logical = keep_logical), x)
}

check_mask <- function(x, mask) {
  if (length(mask) != length(x)) stop("A logical tensor mask must have the tensor's length.", call. = FALSE)
  qm_ensure_kernels()
}

# x[mask]: the selected values in column-major order, NA where the mask is NA; a
# zero-length R vector of x's type when nothing is selected (a tensor is never empty).
mask_select <- function(x, mask) {
  check_mask(x, mask)
  out <- qm_retry(.Call(C_quillmere_cuda_mask_select, live_handle(x), live_handle(mask)))
  # the names come from the host: the mask comes back only for a named tensor
  labels <- if (!is.null(x@value_names)) x@value_names[as.vector(mask)]
  if (is.null(out)) return(if (is.null(labels)) empty_like(x) else stats::setNames(empty_like(x), character()))
  new_tensor(out$storage, out$count, x@dtype, has_dim = FALSE, logical = x@logical, names = labels)
}

# x[mask] <- value, with R's rules: the value is recycled over the TRUE places in order
# (warning when their count is not a multiple of its length); NA in the mask counts as
# FALSE for a single value and is an error otherwise; a double value makes an integer
# tensor double, and only a logical value keeps a logical tensor logical. `keep_type`
# writes missing values into a tensor of any type without promoting it.
mask_assign <- function(x, mask, value, keep_type = FALSE) {
  check_mask(x, mask)
  if (length(value) == 0) stop("replacement has length zero", call. = FALSE)
  check_value(value)
  value_logical <- if (is_tensor(value)) isTRUE(value@logical) else is.logical(value)
  keep_logical <- isTRUE(x@logical) && (value_logical || keep_type)
  dtype <- if (keep_type) x@dtype else assignment_dtype(x, value)
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  if (x@dtype != dtype) x <- scratch$keep(qm_cast(x, dtype))
  value <- operand_in_dtype(value, dtype, scratch)
  out <- qm_retry(.Call(C_quillmere_cuda_mask_assign, live_handle(x), live_handle(mask), live_handle(value)))
  if (out$partial_recycle) {
    warning("number of items to replace is not a multiple of replacement length", call. = FALSE)
  }
  same_names(new_tensor(out$storage, x@shape, x@dtype, x@has_dim, logical = keep_logical), x)
}

#' @rdname qm_indexing
#' @export
head.quillmere_tensor <- function(x, n = 6L, ...) {
  extent <- if (x@has_dim && length(x@shape) == 2) x@shape[1] else length(x)
  n <- if (n < 0) max(extent + n, 0) else min(n, extent)
  if (x@has_dim && length(x@shape) == 2) x[seq_len(n), , drop = FALSE] else x[seq_len(n)]
}

#' @rdname qm_indexing
#' @export
tail.quillmere_tensor <- function(x, n = 6L, keepnums = TRUE, addrownums, ...) {
  extent <- if (x@has_dim && length(x@shape) == 2) x@shape[1] else length(x)
  n <- if (n < 0) max(extent + n, 0) else min(n, extent)
  kept <- seq.int(to = extent, length.out = n)
  if (!(x@has_dim && length(x@shape) == 2)) return(x[kept])
  out <- x[kept, , drop = FALSE]
  # as tail() of a matrix: rows without names are labelled with their numbers
  if (keepnums && is_tensor(out) && is.null(rownames(out)) && n > 0) {
    rownames(out) <- sprintf("[%d,]", kept)
  }
  out
}

# x[[i]] and x[[i, j]]: one value, without names, as base R gives it.
#' @rdname qm_indexing
#' @export
`[[.quillmere_tensor` <- function(x, i, j, ...) {
  picked <- if (nargs() >= 3) x[i, j, drop = TRUE] else x[i]
  if (!is_tensor(picked) || length(picked) != 1) {
    stop(if (is_tensor(picked) && length(picked) > 1) "attempt to select more than one element" else "subscript out of bounds",
         call. = FALSE)
  }
  picked@value_names <- NULL
  picked
}

drop_dims <- function(x) {
  dim(x) <- NULL
  x
}

#' @rdname qm_indexing
#' @param arr.ind,useNames As for [base::which()]; `arr.ind = TRUE` is answered by base R.
#' @export
setMethod("which", "quillmere_tensor", function(x, arr.ind = FALSE, useNames = TRUE) {
  if (!isTRUE(x@logical)) stop("argument to 'which' is not logical", call. = FALSE)
  if (isTRUE(arr.ind)) return(which(tensor_values(x), arr.ind = TRUE, useNames = useNames))
  tensor_which(x)  # as base R: useNames names only the rows of arr.ind's answer
})

# The positions of the TRUE values, selected on the device from the sequence 1..n.
tensor_which <- function(x, use_names = TRUE) {
  n <- length(x)
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  positions <- scratch$keep(qm_tensor(seq_len(n)))
  mask <- x
  missing <- scratch$keep(is.na(x))
  if (isTRUE(any(missing))) mask <- scratch$keep(mask_assign(x, missing, FALSE, keep_type = TRUE))
  out <- mask_select(positions, mask)
  if (is_tensor(out) && use_names && !is.null(names(x))) out@value_names <- names(x)[as.vector(out)]
  if (!is_tensor(out) && use_names && !is.null(names(x))) names(out) <- character()
  out
}

# order(), rank() and the like reach a tensor through xtfrm(): they run in base R on the
# downloaded values (qm_order() sorts on the device). As base R's xtfrm(): numbers keep
# their dims and names, logicals become their ranks.
#' @export
xtfrm.quillmere_tensor <- function(x) {
  v <- host_value(x)
  if (is.numeric(v)) v else as.vector(rank(v, ties.method = "min", na.last = "keep"))
}
