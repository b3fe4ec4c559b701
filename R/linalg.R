# Operands of matrix products: tensors as they are, R data uploaded; vectors become a row or
# a column as %*% makes them.
as_matrix_operand <- function(value) {
  if (is_tensor(value)) return(value)
  if (is.factor(value) || !(is.numeric(value) || is.logical(value))) {
    stop("requires numeric/complex matrix/vector arguments", call. = FALSE)
  }
  if (is.logical(value)) storage.mode(value) <- "double"
  qm_tensor(value)
}

as_product_matrix <- function(x, other_rows = NULL, other_cols = NULL) {
  if (length(x@shape) == 2) return(x)
  if (length(x@shape) != 1) stop("Matrix products need vectors or matrices.", call. = FALSE)
  n <- x@shape
  # as in base R: a vector on the left is a row when it matches the other's rows; on the
  # right it is a column when it matches the other's columns
  if (!is.null(other_rows)) dim(x) <- if (n == other_rows) c(1L, n) else c(n, 1L)
  if (!is.null(other_cols)) dim(x) <- if (n == other_cols) c(n, 1L) else c(1L, n)
  x
}

# The names of a matrix operand's rows (1) or columns (2), with the name of that dimnames
# entry; none for a vector made a matrix.
matrix_names <- function(x, axis) {
  if (length(x@shape) == 2 && !is.null(x@axis_names)) list(labels = x@axis_names[[axis]], name = names(x@axis_names)[axis])
}

# As base R: the result is named by the rows of one operand and the columns of the other,
# and so are the names of its dimnames.
product_names <- function(rows, cols) {
  if (is.null(rows$labels) && is.null(cols$labels)) return(NULL)
  out <- list(rows$labels, cols$labels)
  given <- c(if (is.null(rows$name)) "" else rows$name, if (is.null(cols$name)) "" else cols$name)
  if (any(nzchar(given))) names(out) <- given
  out
}

common_float_type <- function(a, b) {
  if (a@dtype == "float32" && b@dtype == "float32") "float32" else "float64"
}

tensor_product <- function(x, y) {
  # Operands made here (uploads, casts, reshaped views) are freed when the product returns.
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  made <- function(v) {
    if (!identical(v, x) && !identical(v, y)) scratch$add(v)
    v
  }
  a <- made(as_matrix_operand(x))
  b <- made(as_matrix_operand(y))
  if (length(a@shape) == 1 && length(b@shape) == 1) {
    # as base R: an inner product, or an outer one when the left vector has one value
    if (length(a) == 1 && length(b) != 1) {
      dim(a) <- c(1L, 1L)
      dim(b) <- c(1L, length(b))
    } else {
      dim(a) <- c(1L, length(a))
      dim(b) <- c(length(b), 1L)
    }
    a <- made(a)
    b <- made(b)
  } else if (length(a@shape) == 1) {
    a <- made(as_product_matrix(a, other_rows = b@shape[1]))
  } else if (length(b@shape) == 1) {
    b <- made(as_product_matrix(b, other_cols = a@shape[2]))
  }
  if (a@shape[2] != b@shape[1]) stop("non-conformable arguments", call. = FALSE)
  dtype <- common_float_type(a, b)
  if (a@dtype != dtype) a <- made(qm_cast(a, dtype))
  if (b@dtype != dtype) b <- made(qm_cast(b, dtype))
  handle <- qm_retry(.Call(C_quillmere_cuda_matmul, live_handle(a), live_handle(b)))
  new_tensor(handle, c(a@shape[1], b@shape[2]), dtype,
             dimnames = product_names(matrix_names(a, 1L), matrix_names(b, 2L)))
}

#' Matrix products on the device
#'
#' `%*%` multiplies tensors (or a tensor and an R matrix or vector) in float64, or in float32
#' when both operands are float32; integer operands are cast to float64. `qm_matmul_tf32()`
#' multiplies in TF32 on tensor cores (float32 inputs rounded to 10 mantissa bits), which
#' needs a device of compute capability 8.0 or later and is refused when the environment
#' variable `NVIDIA_TF32_OVERRIDE` is `"0"`.
#'
#' @param x,y,a,b Tensors, R matrices or vectors.
#' @return A `quillmere_tensor` matrix.
#' @examplesIf qm_available()
#' a <- matrix(c(1.5, -2, 0.25, 3, 1, -1), 2)
#' b <- matrix(1:12 / 4, 3)
#' ta <- qm_tensor(a)
#' ta %*% b
#' all.equal(as.matrix(ta %*% qm_tensor(b)), a %*% b)
#' qm_sparse(a) %*% b
#' # TF32 needs a device of compute capability 8.0 or later
#' tryCatch(qm_matmul_tf32(a, b), error = conditionMessage)
#' @name qm_matmul
NULL

# %*% is primitive: S4 methods on it dispatch internally, so base and Matrix keep theirs.
#' @rdname qm_matmul
#' @export
setMethod("%*%", signature("quillmere_tensor", "ANY"), function(x, y) tensor_product(x, y))
#' @rdname qm_matmul
#' @export
setMethod("%*%", signature("ANY", "quillmere_tensor"), function(x, y) tensor_product(x, y))
#' @rdname qm_matmul
#' @export
setMethod("%*%", signature("quillmere_tensor", "quillmere_tensor"), function(x, y) tensor_product(x, y))
#' @rdname qm_matmul
#' @export
setMethod("%*%", signature("quillmere_sparse", "ANY"), function(x, y) sparse_product(x, y))
#' @rdname qm_matmul
#' @export
setMethod("%*%", signature("ANY", "quillmere_sparse"), function(x, y) sparse_product(x, y))

#' @rdname qm_matmul
#' @export
qm_matmul_tf32 <- function(a, b) {
  for (arg in c("a", "b")) {
    value <- get(arg)
    if (!is_tensor(value) && !(is.atomic(value) && (is.numeric(value) || is.logical(value)) && !is.object(value) && length(value) > 0)) {
      refuse_argument(arg, "a tensor or a non-empty numeric matrix or vector", value)
    }
    if (length(dim(value)) > 2) refuse_argument(arg, "a matrix or vector", value)
  }
  # Operands made here (uploads, reshaped views, casts) are freed when the product returns.
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  operand <- function(value, ...) {
    uploaded <- as_matrix_operand(value)
    if (!identical(uploaded, value)) scratch$add(uploaded)
    shaped <- as_product_matrix(uploaded, ...)
    if (!identical(shaped, uploaded)) scratch$add(shaped)
    shaped
  }
  a <- operand(a, other_rows = NROW(b))
  b <- operand(b, other_cols = a@shape[2])
  if (a@shape[2] != b@shape[1]) {
    stop(sprintf("%s are not conformable for `qm_matmul_tf32()`.", shapes_of("a", a, "b", b)), call. = FALSE)
  }
  if (a@dtype != "float32") a <- scratch$keep(qm_cast(a, "float32"))
  if (b@dtype != "float32") b <- scratch$keep(qm_cast(b, "float32"))
  handle <- qm_retry(.Call(C_quillmere_cuda_matmul_tf32, live_handle(a), live_handle(b)))
  new_tensor(handle, c(a@shape[1], b@shape[2]), "float32")
}

#' Singular value decomposition on the device
#'
#' Like [base::svd()]: `x = u %*% diag(d) %*% t(v)` with the singular values `d` in
#' decreasing order. Computed in float64 by cuSOLVER.
#'
#' @param x A matrix: a `quillmere_tensor` or an R matrix.
#' @param nu,nv The number of left and right singular vectors to return.
#' @return A list with `d`, `u` and `v`, as [base::svd()] returns them.
#' @examplesIf qm_available()
#' m <- matrix(c(2, 0, 1, -1, 3, 0.5, 0, 1, 4, 1, 2, -2), 4)
#' s <- qm_svd(m)
#' s$d
#' all.equal(s$d, svd(m)$d)
#' all.equal(s$u %*% diag(s$d) %*% t(s$v), m)
#' @export
qm_svd <- function(x, nu = min(dim(x)), nv = min(dim(x))) {
  arg_matrix_data(x, "x")
  k <- min(data_dims(x))
  nu <- if (missing(nu)) k else arg_count(nu, "nu", 0, k)
  nv <- if (missing(nv)) k else arg_count(nv, "nv", 0, k)
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  x <- float64_input(x, scratch)
  n <- x@shape[1]
  p <- x@shape[2]
  qm_ensure_kernels()
  out <- restating_native_errors(qm_retry(.Call(C_quillmere_cuda_svd, live_handle(x), nu, nv)),
                                 c("Native CUDA SVD input contains infinite or missing values." = "`x` has missing or infinite values: the SVD needs finite values."))
  list(d = out$d, u = matrix(out$u, n, nu), v = matrix(out$v, p, nv))
}

float64_matrix <- function(x, arg = "x") {
  arg_matrix_data(x, arg)
  if (!is_tensor(x)) x <- qm_tensor(as.matrix(x) + 0)
  if (x@dtype != "float64") x <- qm_cast(x, "float64")
  x
}

# float64_matrix() for a routine that needs the matrix only while it runs: a copy made for it
# (an upload or a cast) joins `scratch`, so it is freed when the routine returns rather than
# at some later garbage collection. The caller's own float64 tensor is used as it is.
float64_input <- function(x, scratch, arg = "x") {
  out <- float64_matrix(x, arg)
  if (!identical(out, x)) scratch$add(out)
  out
}

#' Principal component analysis on the device
#'
#' Like [stats::prcomp()]: the columns are centred (and scaled, with `scale. = TRUE`) on the
#' device, decomposed by SVD, and the scores computed by one matrix product. The result is a
#' `prcomp` object, so `summary()`, `predict()` and `biplot()` work; the scores also stay on
#' the device as `device_scores`, a `quillmere_tensor`.
#'
#' Device memory: for an `n` x `p` matrix, with `k = min(n, p)`, the call holds at most
#' `2np + k^2 + 2p + 2k + 1` doubles besides `x` (uploaded first when it is an R matrix) and
#' cuSOLVER's SVD workspace: the standardised matrix, which the SVD overwrites and which is
#' made again for the scores, the singular vectors and the column statistics. Only
#' `device_scores` (`n` x `rank.` doubles) is held once it returns.
#'
#' @param x A numeric matrix or two-dimensional `quillmere_tensor`; rows are observations.
#' @param rank. The number of components to keep (at most `min(ncol(x), nrow(x) - 1)`).
#' @param center,scale. Centre the columns; scale them to unit standard deviation.
#' @return An object of class `prcomp` with the extra element `device_scores` (float32 for a
#'   float32 `x`, float64 otherwise).
#' @section Float32: A float32 tensor `x` is analysed in float32 for the work that grows with
#'   its rows: the column means and scales are accumulated in double, the standardised
#'   matrix \eqn{X_s} is float32, its \eqn{p \times p}{p x p} cross-product is one cuBLAS
#'   Sgemm and the scores \eqn{X_s V} a second. The small \eqn{p \times p}{p x p} part is
#'   decomposed in float64 (the cross-product widened to double, then cuSOLVER's Dgesvd),
#'   so no float32 SVD is needed. Against [stats::prcomp()] of the double data the tensor
#'   was made from, with \eqn{n} rows and \eqn{u = 2^{-24}}{u = 2^-24}:
#'   \eqn{|sdev_{32,i}^2 - sdev_i^2| \le (n + 6)\,u \sum_j sdev_j^2}{|sdev32_i^2 - sdev_i^2| <=
#'   (n + 6) u sum(sdev^2)} (a worst case; rounding errors of sums typically grow as
#'   \eqn{\sqrt{n}}{sqrt(n)}), plus the effect of rounding the data to float32 (a relative
#'   \eqn{u} of each value, which tells when a column's mean is large against its spread:
#'   centre such data before making the tensor); and a rotation
#'   column moves (up to sign) by at most twice that bound over the gap between its
#'   variance and the nearest other one. Components whose variance is below about
#'   \eqn{10^{-6}}{1e-6} of the total are therefore not resolved. `rotation` and `x` hold the
#'   float32 values (as R matrices, so `predict()` and `summary()` work), `sdev` is double.
#' @examplesIf qm_available()
#' p <- qm_prcomp(USArrests, scale. = TRUE)
#' summary(p)
#' head(p$x[, 1:2])
#' all.equal(abs(p$rotation), abs(prcomp(USArrests, scale. = TRUE)$rotation))
#' p$device_scores
#' qm_release(p$device_scores)
#' @export
qm_prcomp <- function(x, rank. = NULL, center = TRUE, scale. = FALSE) {
  arg_matrix_data(x, "x")
  names <- colnames(x)
  rows <- rownames(x)
  center <- arg_flag(center, "center")
  scale. <- arg_flag(scale., "scale.")
  if (!is.null(rank.)) rank. <- arg_count(rank., "rank.")
  n <- data_dims(x)[1]
  if (n < 2) stop(sprintf("`x` must have at least two rows for principal components, not %d.", n), call. = FALSE)
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  float32 <- is_float32_tensor(x)
  if (!float32) x <- float64_input(x, scratch)
  p <- x@shape[2]
  q_all <- min(p, n - 1L)
  # as prcomp: a rank above the number of components gives them all
  q <- if (is.null(rank.)) q_all else min(rank., q_all)
  qm_ensure_kernels()
  # All components are computed so that sdev covers every one, as prcomp reports it.
  routine <- if (float32) C_quillmere_cuda_pca_f32 else C_quillmere_cuda_pca
  out <- restating_native_errors(qm_retry(.Call(routine, live_handle(x), q_all, center, scale.)),
                                 c("Native CUDA PCA input contains infinite or missing values." = "`x` has missing or infinite values: principal components need finite values."))
  components <- paste0("PC", seq_len(q))
  rotation <- matrix(out$rotation, p, q_all)[, seq_len(q), drop = FALSE]
  dimnames(rotation) <- list(names, components)
  scores <- matrix(out$x, n, q_all)[, seq_len(q), drop = FALSE]
  dimnames(scores) <- list(rows, components)
  device_scores <- new_tensor(out$scores_storage, c(n, q_all), x@dtype)
  if (q < q_all) {
    # The kept components' scores in a block of their own, from the values just downloaded
    # (float32 ones are exact as float32 again): a view of the first columns would hold all
    # min(n - 1, p) columns on the device.
    scratch$add(device_scores)
    device_scores <- qm_tensor(matrix(out$x[seq_len(n * q)], n, q), x@dtype)
  }
  sdev <- c(out$sdev, rep(0, min(n, p) - q_all))
  structure(list(sdev = sdev, rotation = rotation,
                 center = if (isTRUE(center)) stats::setNames(out$center, names) else FALSE,
                 scale = if (isTRUE(scale.)) stats::setNames(out$scale, names) else FALSE,
                 x = scores, device_scores = device_scores),
            class = "prcomp")
}
