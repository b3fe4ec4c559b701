#' Sums and means over margins
#'
#' `rowSums()`, `colSums()`, `rowMeans()` and `colMeans()` of a tensor give base R's answer
#' as a tensor: doubles for integer and logical tensors (`"float32"` stays `"float32"`), the
#' names of the kept dimensions, `NA` and `NaN` propagated, or with `na.rm = TRUE` left out
#' (a mean over no values is `NaN`). `dims` works as in base R for arrays.
#'
#' For sparse matrices (`quillmere_sparse`) `rowSums()` and `colSums()` return R vectors.
#'
#' @param x A `quillmere_tensor` with at least two dimensions, or a `quillmere_sparse`.
#' @param na.rm Leave out missing values.
#' @param dims Which dimensions count as rows: the sums run over dimensions `dims + 1`
#'   onwards for the row forms and over `1:dims` for the column forms.
#' @return A `quillmere_tensor` (an R vector for sparse matrices).
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(c(1, NA, 3, 4, 5, 6), 2, dimnames = list(c("a", "b"), NULL)))
#' rowSums(x)
#' rowMeans(x, na.rm = TRUE)
#' colSums(x)
#' colMeans(qm_tensor(array(1:24, c(2, 3, 4))), dims = 2)
#' rowSums(qm_sparse(diag(3)))
#' @name tensor-margins
NULL

#' @rdname tensor-margins
#' @export
setMethod("rowSums", "quillmere_tensor", function(x, na.rm = FALSE, dims = 1L) tensor_margin(x, na.rm, dims, TRUE, FALSE))
#' @rdname tensor-margins
#' @export
setMethod("colSums", "quillmere_tensor", function(x, na.rm = FALSE, dims = 1L) tensor_margin(x, na.rm, dims, FALSE, FALSE))
#' @rdname tensor-margins
#' @export
setMethod("rowMeans", "quillmere_tensor", function(x, na.rm = FALSE, dims = 1L) tensor_margin(x, na.rm, dims, TRUE, TRUE))
#' @rdname tensor-margins
#' @export
setMethod("colMeans", "quillmere_tensor", function(x, na.rm = FALSE, dims = 1L) tensor_margin(x, na.rm, dims, FALSE, TRUE))

# The dimensions reduced and kept, checked with base R's messages.
margin_dims <- function(x, dims, by_rows) {
  shape <- if (x@has_dim) x@shape else NULL
  if (length(shape) < 2) stop("'x' must be an array of at least two dimensions", call. = FALSE)
  if (!is.numeric(dims) || length(dims) != 1 || is.na(dims) || dims < 1 || dims > length(shape) - 1) {
    stop("invalid 'dims'", call. = FALSE)
  }
  dims <- as.integer(dims)
  lead <- seq_len(dims)
  trail <- seq.int(dims + 1L, length(shape))
  if (by_rows) list(reduce = trail, keep = lead) else list(reduce = lead, keep = trail)
}

check_na_rm <- function(na.rm) {
  if (!is.logical(na.rm) || length(na.rm) != 1 || is.na(na.rm)) stop("invalid 'na.rm' argument", call. = FALSE)
  na.rm
}

tensor_margin <- function(x, na.rm, dims, by_rows, mean) {
  na.rm <- check_na_rm(na.rm)
  parts <- margin_dims(x, dims, by_rows)
  qm_ensure_kernels()
  if (length(x@shape) == 2) {
    # one pass over the matrix: coalesced row sums, cooperative column sums
    handle <- qm_retry(.Call(C_quillmere_cuda_margins, live_handle(x), by_rows, na.rm, mean))
    labels <- x@axis_names[[parts$keep]]
    return(new_tensor(handle, x@shape[parts$keep], if (x@dtype == "float32") "float32" else "float64",
                      has_dim = FALSE, names = labels))
  }
  # arrays of more dimensions: sums over the trailing or leading dimensions, composed
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  # Base R sums integers and logicals into doubles.
  values <- if (x@dtype == "integer") scratch$keep(qm_cast(x, "float64")) else x
  if (na.rm) {
    missing <- scratch$keep(is.na(values))
    values <- scratch$keep(mask_assign(values, missing, 0))
  }
  total <- qm_reduce(values, parts$reduce, FALSE, "sum")
  if (mean) {
    count <- if (na.rm) {
      present <- scratch$keep(qm_cast(scratch$keep(!missing), values@dtype))
      scratch$keep(qm_reduce(present, parts$reduce, FALSE, "sum"))
    } else {
      prod(x@shape[parts$reduce])
    }
    scratch$keep(total)
    total <- total / count
  }
  kept <- x@shape[parts$keep]
  if (length(kept) > 1) dim(total) <- kept
  labels <- x@axis_names[parts$keep]
  if (length(kept) == 1) names(total) <- labels[[1]] else if (!is.null(labels)) dimnames(total) <- labels
  total
}
