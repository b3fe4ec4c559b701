#' Sparse matrices on the device
#'
#' `qm_sparse()` uploads a sparse matrix in compressed-row form: from a `Matrix` object
#' (`dgCMatrix`, `dgRMatrix`, `dgTMatrix`, or anything `Matrix` can turn into one), from a
#' dense R matrix, or from triplets `i`, `j`, `x` (1-based; repeated positions are summed, as
#' [Matrix::sparseMatrix()] does). `qm_download()` and `as(x, "dgCMatrix")` bring it back as a
#' `dgCMatrix`; `as.matrix()` densifies it on the device first.
#'
#' @param x A sparse or dense matrix, or the values of triplets.
#' @param i,j Row and column indices of triplets.
#' @param dims The dimensions, for triplets (default: the largest indices).
#' @param object A `quillmere_sparse`, for `show()`.
#' @return A `quillmere_sparse`.
#' @examplesIf qm_available()
#' m <- Matrix::sparseMatrix(i = c(1, 2, 3, 3), j = c(1, 3, 2, 4), x = c(4, 1, 2, 6))
#' s <- qm_sparse(m)
#' s
#' qm_download(s)
#' as.matrix(s)
#' qm_release(s)
#' triplets <- qm_sparse(i = c(1, 2, 2), j = c(2, 1, 3), x = c(5, 6, 7), dims = c(2, 3))
#' as(triplets, "dgCMatrix")
#' @export
qm_sparse <- function(x, i = NULL, j = NULL, dims = NULL) {
  if (!is.null(i) || !is.null(j)) {
    x <- triplets_matrix(x, i, j, dims)
  } else if (!(is_matrix_package_object(x) ||
               (is.matrix(x) && (is.numeric(x) || is.logical(x)) && !is.object(x)))) {
    refuse_argument("x", "a Matrix sparse matrix, a numeric matrix, or the values of triplets `i`, `j`", x)
  }
  if (any(dim(x) == 0)) refuse_argument("x", "a matrix with at least one row and one column", x)
  rows <- methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"), "RsparseMatrix")
  rows <- methods::as(rows, "dMatrix")
  shape <- as.integer(dim(rows))
  row_of_entry <- rep.int(seq_len(shape[1]), diff(rows@p))
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_sparse_from_coo, row_of_entry, rows@j + 1L, rows@x, shape, "coo"))
  labels <- dimnames(x)
  new_sparse(handle, shape, dimnames = if (!is.null(labels) && !all(vapply(labels, is.null, TRUE))) labels)
}

# Triplets as Matrix builds them, after checks that name the argument at fault.
triplets_matrix <- function(x, i, j, dims) {
  positions <- function(value, arg) {
    ok <- is.numeric(value) && !is.object(value) && length(value) > 0 &&
      all(is.finite(value) & value == trunc(value) & value >= 1 & value <= .Machine$integer.max)
    if (!ok) refuse_argument(arg, "positive whole numbers (1-based positions)", value)
    as.integer(value)
  }
  i <- positions(i, "i")
  j <- positions(j, "j")
  if (length(i) != length(j)) stop(sprintf("`i` and `j` must have the same length, not %d and %d.", length(i), length(j)), call. = FALSE)
  if (!(is.numeric(x) || is.logical(x)) || is.object(x) || !(length(x) %in% c(1L, length(i)))) {
    refuse_argument("x", sprintf("the numeric values of the %d triplets (or one value for all)", length(i)), x)
  }
  if (is.null(dims)) dims <- c(max(i), max(j))
  ok <- is.numeric(dims) && !is.object(dims) && length(dims) == 2 && all(is.finite(dims) & dims == trunc(dims)) &&
    dims[1] >= max(i) && dims[2] >= max(j) && all(dims <= .Machine$integer.max)
  if (!ok) refuse_argument("dims", sprintf("two whole numbers at least the largest `i` (%d) and `j` (%d)", max(i), max(j)), dims)
  Matrix::sparseMatrix(i = i, j = j, x = rep_len(as.double(x), length(i)), dims = as.integer(dims))
}

#' @rdname qm_sparse
#' @export
qm_download <- function(x) {
  if (is_tensor(x)) return(as.array(x))
  arg_sparse(x, "x")
  out <- qm_retry(.Call(C_quillmere_cuda_sparse_to_host, live_handle(x)))
  # Compressed rows of x are the compressed columns of its transpose.
  transposed <- methods::new("dgCMatrix", Dim = rev(out$shape), p = out$row_ptr, i = out$col_index, x = out$values)
  result <- Matrix::t(transposed)
  if (!is.null(x@axis_names)) dimnames(result) <- x@axis_names
  result
}

#' @export
dim.quillmere_sparse <- function(x) x@shape

# The number of cells, as Matrix counts them for its sparse classes.
#' @export
length.quillmere_sparse <- function(x) {
  n <- prod(as.numeric(x@shape))
  if (n <= .Machine$integer.max) as.integer(n) else n
}

#' @export
dimnames.quillmere_sparse <- function(x) x@axis_names

#' @export
`dimnames<-.quillmere_sparse` <- function(x, value) {
  x@axis_names <- clean_dimnames(value, x)
  x
}

#' @export
format.quillmere_sparse <- function(x, ...) {
  sprintf("<quillmere_sparse float64 [%d x %d] on %s>", x@shape[1], x@shape[2], device_label())
}

#' @export
print.quillmere_sparse <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

#' @rdname qm_sparse
#' @export
setMethod("show", "quillmere_sparse", function(object) print.quillmere_sparse(object))

#' @rdname qm_sparse
#' @param ... Unused.
#' @export
as.matrix.quillmere_sparse <- function(x, ...) {
  qm_ensure_kernels()
  dense <- qm_retry(.Call(C_quillmere_cuda_sparse_to_dense, live_handle(x)))
  as.matrix(new_tensor(dense, x@shape, "float64", dimnames = x@axis_names))
}

#' Sparse operations
#'
#' `t()` transposes on the device; `rowSums()` and `colSums()` return R vectors;
#' `qm_normalize()` divides every row (`margin = 1`) or column (`margin = 2`) by its sum and
#' multiplies by `target`, optionally passing each value through `log1p` (the usual
#' normalisation of count data); `%*%` multiplies by a dense tensor or R matrix and returns
#' a tensor.
#'
#' @param x A `quillmere_sparse`.
#' @param margin 1 for rows, 2 for columns.
#' @param target The sum every row or column is scaled to.
#' @param log1p Pass the normalised values through `log1p`.
#' @param na.rm,dims Unused (for compatibility with the base functions).
#' @return A `quillmere_sparse` (`t`, `qm_normalize`), a numeric vector (sums) or a
#'   `quillmere_tensor` (`%*%`).
#' @examplesIf qm_available()
#' counts <- qm_sparse(i = c(1, 1, 2, 3), j = c(1, 3, 2, 3), x = c(2, 6, 4, 1), dims = c(3, 3))
#' rowSums(counts)
#' colSums(t(counts))
#' # counts per 10,000 in each row, then log1p, as for single-cell data
#' qm_download(qm_normalize(counts, 1, target = 1e4, log1p = TRUE))
#' counts %*% diag(3)
#' @name qm_sparse_ops
NULL

#' @rdname qm_sparse_ops
#' @export
t.quillmere_sparse <- function(x) {
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_sparse_transpose, live_handle(x)))
  new_sparse(handle, rev(x@shape), dimnames = rev(x@axis_names))
}

#' @rdname qm_sparse_ops
#' @export
setMethod("rowSums", "quillmere_sparse", function(x, na.rm = FALSE, dims = 1L) sparse_margin(x, 0L))
#' @rdname qm_sparse_ops
#' @export
setMethod("colSums", "quillmere_sparse", function(x, na.rm = FALSE, dims = 1L) sparse_margin(x, 1L))

# Sums of rows (0) or columns (1) as an R vector, named as Matrix names them. Missing
# values propagate as in a sum, so na.rm changes nothing for the values a CSR upload keeps.
sparse_margin <- function(x, margin) {
  qm_ensure_kernels()
  sums <- qm_retry(.Call(C_quillmere_cuda_sparse_reduce, live_handle(x), margin))
  names(sums) <- x@axis_names[[margin + 1L]]
  sums
}

#' @rdname qm_sparse_ops
#' @export
qm_normalize <- function(x, margin = 1L, target = 1, log1p = FALSE) {
  arg_sparse(x, "x")
  if (!is.numeric(margin) || length(margin) != 1 || !margin %in% c(1, 2)) {
    refuse_argument("margin", "1 (rows) or 2 (columns)", margin)
  }
  target <- arg_positive_number(target, "target")
  log1p <- arg_flag(log1p, "log1p")
  qm_ensure_kernels()
  out <- qm_retry(.Call(C_quillmere_cuda_sparse_normalize, live_handle(x), as.integer(margin) - 1L, target, log1p))
  new_sparse(out$storage, x@shape, dimnames = x@axis_names)
}

sparse_product <- function(x, y) {
  if (!inherits(x, "quillmere_sparse")) stop("A sparse matrix must be the left operand.", call. = FALSE)
  arg_matrix_data(y, "y")
  if (data_dims(y)[1] != x@shape[2]) {
    stop(sprintf("%s are not conformable for `%%*%%`.", shapes_of("x", x, "y", y)), call. = FALSE)
  }
  y <- float64_matrix(y, "y")
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_sparse_matmul_dense, live_handle(x), live_handle(y)))
  new_tensor(handle, c(x@shape[1], y@shape[2]), "float64")
}
