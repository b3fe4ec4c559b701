#' Distances between rows
#'
#' Euclidean or cosine distances between the rows of `x` and the rows of `y` (or of `x`
#' itself), computed on the device as one matrix product and one kernel. With `y` missing,
#' the diagonal is exactly zero.
#'
#' Device memory: besides `x`, `y` (uploaded for the call when they are R matrices) and the
#' `nrow(x)` x `nrow(y)` result, the Euclidean metric holds the squared row norms,
#' `nrow(x) + nrow(y)` doubles; the distances are computed over the matrix product's block.
#'
#' @param x,y Numeric matrices or two-dimensional tensors with the same number of columns.
#' @param metric `"euclidean"` or `"cosine"` (one minus the cosine similarity; a zero row
#'   is at distance 1 from every other row).
#' @return A `quillmere_tensor` of `nrow(x)` by `nrow(y)` distances: float32 when `x` (and
#'   `y`, if given) are float32 tensors, float64 otherwise.
#' @section Float32: When `x` and `y` (if given) are float32 tensors the distances are
#'   computed in float32: the inner products by one cuBLAS Sgemm, the squared row norms and
#'   the expansion \eqn{|x|^2 + |y|^2 - 2 x \cdot y}{|x|^2 + |y|^2 - 2 x.y} in double, the
#'   result stored as float32. Against the float64 distance \eqn{d} of the double data the
#'   tensors were made from (their rounding to float32 included), with \eqn{p} columns and
#'   \eqn{u = 2^{-24}}{u = 2^-24}:
#'   \eqn{|d_{32}^2 - d^2| \le (p + 8)\,u\,(|x|^2 + |y|^2)}{|d32^2 - d^2| <= (p + 8) u (|x|^2 + |y|^2)}
#'   (Euclidean), and \eqn{|d_{32} - d| \le (p + 8)\,u}{|d32 - d| <= (p + 8) u} (cosine). The
#'   relative error is near \eqn{p u} for distances comparable to the rows' norms (centred
#'   data) and grows as distances become small against the norms, as for any method based
#'   on the Gram matrix. A float32 `x` with an R matrix or float64 `y` is computed in
#'   float64, as `%*%` would.
#' @examplesIf qm_available()
#' x <- as.matrix(iris[1:5, 1:4])
#' d <- qm_dist(x)
#' d
#' all.equal(as.matrix(d), as.matrix(dist(x)), check.attributes = FALSE)
#' qm_dist(x, x[1:2, ], metric = "cosine")
#' @export
qm_dist <- function(x, y = NULL, metric = c("euclidean", "cosine")) {
  metric <- arg_choice(metric, "metric", c("euclidean", "cosine"))
  arg_matrix_data(x, "x")
  self <- is.null(y)
  if (!self) {
    arg_matrix_data(y, "y")
    if (data_dims(x)[2] != data_dims(y)[2]) {
      stop(sprintf("%s must have the same number of columns.", shapes_of("x", x, "y", y)), call. = FALSE)
    }
  }
  if (is_float32_tensor(x) && (self || is_float32_tensor(y))) {
    y <- if (self) x else y
    qm_ensure_kernels()
    handle <- qm_retry(.Call(C_quillmere_cuda_distance_f32, live_handle(x), live_handle(y), metric, self))
    return(new_tensor(handle, c(x@shape[1], y@shape[1]), "float32"))
  }
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  x <- float64_input(x, scratch)
  y <- if (self) x else float64_input(y, scratch, "y")
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_distance, live_handle(x), live_handle(y), metric, self))
  new_tensor(handle, c(x@shape[1], y@shape[1]), "float64")
}

# Float32 tensors take the float32 analytics; everything else is computed in float64.
is_float32_tensor <- function(x) is_tensor(x) && x@dtype == "float32"

#' k nearest neighbours
#'
#' For every row of `x`, the `k` nearest other rows, found on the device block by block
#' (so only `block_rows` rows of distances are held at a time). Ties are broken by the lower
#' row number. The result has the form of `FNN::get.knn()`.
#'
#' Device memory: besides `x` (`n` x `d`, uploaded for the call when it is an R matrix) the
#' call holds the row norms (`n` doubles) and, for a block of `b` rows, `2bn + b + bd`
#' doubles: the block's matrix product and distances (the selection's scratch then takes the
#' product's room), the block rows' norms and their copy (none when one block covers `x`).
#' The default `block_rows` keeps `2bn` near 128 MiB. Screening `x` for missing values
#' first takes an integer per value, `nd / 2` doubles, freed before the search.
#'
#' @param x A numeric matrix or two-dimensional tensor; rows are points.
#' @param k The number of neighbours, less than `nrow(x)`.
#' @param metric `"euclidean"` or `"cosine"`.
#' @param block_rows Rows per block; by default enough to keep each block of distances near
#'   64 MiB.
#' @param progress Show a progress bar (by default when the session is interactive and
#'   there is more than one block).
#' @return A list with `nn.index` (integer matrix, `nrow(x)` by `k`) and `nn.dist`.
#' @section Float32: A float32 tensor `x` is searched in float32: each block's distances come
#'   from one float32 product (bounds under [qm_dist()]) and are selected exactly as float64
#'   distances are. The neighbours are float64's except where two candidates' distances lie
#'   within that rounding bound of each other (near-ties); data whose products are exact in
#'   float32 (small integers) give float64's neighbours, ties included. `nn.dist` holds the
#'   distances formed from the float32 products, as doubles (within the [qm_dist()] bound).
#' @examplesIf qm_available()
#' x <- as.matrix(iris[, 1:4])
#' nn <- qm_knn(x, k = 3)
#' head(nn$nn.index)
#' head(nn$nn.dist)
#' # the same distances from base R
#' d <- as.matrix(dist(x))
#' diag(d) <- Inf
#' all.equal(nn$nn.dist, unname(t(apply(d, 1, function(r) sort(r)[1:3]))))
#' @export
qm_knn <- function(x, k, metric = c("euclidean", "cosine"), block_rows = NULL, progress = NULL) {
  metric <- arg_choice(metric, "metric", c("euclidean", "cosine"))
  arg_matrix_data(x, "x")
  n <- data_dims(x)[1]
  if (n < 2) stop("`x` must have at least two rows to have neighbours.", call. = FALSE)
  k <- arg_count(k, "k", 1, n - 1)
  block_rows <- if (is.null(block_rows)) max(1L, min(n, as.integer(2^23 / n))) else min(arg_count(block_rows, "block_rows"), n)
  if (!is.null(progress)) progress <- arg_flag(progress, "progress")
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  float32 <- is_float32_tensor(x)
  if (!float32) x <- float64_input(x, scratch)
  refuse_incomplete_rows(x, "nearest neighbours")
  qm_ensure_kernels()
  norms <- if (float32) qm_retry(.Call(C_quillmere_cuda_row_norms_f32, live_handle(x))) else qm_retry(.Call(C_quillmere_cuda_row_norms, live_handle(x)))
  on.exit(.Call(C_quillmere_cuda_release, norms), add = TRUE)
  starts <- seq(0L, n - 1L, by = block_rows)
  if (is.null(progress)) progress <- interactive() && length(starts) > 1
  bar <- if (progress) utils::txtProgressBar(min = 0, max = length(starts), style = 3) else NULL
  index <- matrix(0L, n, k)
  distance <- matrix(0, n, k)
  for (b in seq_along(starts)) {
    start <- starts[b]
    count <- min(block_rows, n - start)
    out <- if (float32) {
      qm_retry(.Call(C_quillmere_cuda_knn_block_f32, live_handle(x), norms, start, count, k, metric))
    } else {
      qm_retry(.Call(C_quillmere_cuda_knn_block, live_handle(x), norms, start, count, k, metric))
    }
    rows <- start + seq_len(count)
    index[rows, ] <- out$index
    distance[rows, ] <- out$distance
    if (!is.null(bar)) utils::setTxtProgressBar(bar, b)
  }
  if (!is.null(bar)) close(bar)
  list(nn.index = index, nn.dist = distance)
}

#' Stable top-k of a distance matrix, on the CPU
#'
#' For every row of a distance matrix, the `k` smallest entries other than the row's own
#' column `rows[i]`, nearest first, ties by the lower column.
#'
#' @param d A double matrix of distances (rows are queries, columns candidates).
#' @param rows For every row, the column that is the query itself (excluded).
#' @param k The number of neighbours.
#' @return A list with `index` (integer matrix) and `distance`.
#' @examples
#' d <- as.matrix(dist(matrix(c(0, 1, 3, 7), 4)))
#' qm_topk(d, 1:4, 2)
#' @export
qm_topk <- function(d, rows, k) {
  if (!is.matrix(d) || !(is.double(d) || is.integer(d)) || is.object(d) || any(dim(d) == 0)) {
    refuse_argument("d", "a non-empty numeric matrix", d)
  }
  ok <- is.numeric(rows) && !is.object(rows) && length(rows) == nrow(d) &&
    all(is.finite(rows) & rows == trunc(rows) & rows >= 1 & rows <= ncol(d))
  if (!ok) refuse_argument("rows", sprintf("%d column numbers of `d`, one for each row (from 1 to %d)", nrow(d), ncol(d)), rows)
  k <- arg_count(k, "k", 1, ncol(d) - 1)
  if (is.integer(d)) storage.mode(d) <- "double"
  .Call(C_quillmere_cpu_stable_topk, d, as.integer(rows), as.integer(k))
}

#' k-means clustering on the device
#'
#' Lloyd's algorithm with assignments, counts and new centres computed on the device,
#' block by block. `centers` is a matrix of starting centres or a number of clusters, then
#' seeded by k-means++ with R's random numbers (reproducible under [set.seed()]). The result
#' is a `kmeans` object, as [stats::kmeans()] returns it. As there, a cluster left empty
#' stops the fit ("empty cluster: try a better set of initial centers"), and a run that
#' reaches `iter.max` before converging warns.
#'
#' Device memory: besides `x` (`n` x `d`, uploaded for the call when it is an R matrix) the
#' call holds at most the larger of `2nd + d` doubles, for the total sum of squares, and
#' `4kd + 2k + 2n + b(d + k + 1)` doubles for the fit: the centres, their sums and movement,
#' the assignments and distances of every row, and per block of `b` rows its copy (none when
#' the block is all of `x`), norms and distances to the `k` centres.
#'
#' @param x A numeric matrix or two-dimensional tensor; rows are points.
#' @param centers Starting centres (a matrix) or their number.
#' @param iter.max The maximum number of iterations.
#' @param nstart When `centers` is a number, how many times to start: each start is seeded
#'   afresh and the fit with the lowest total within-cluster sum of squares is kept. With
#'   starting centres given as a matrix there is one start whatever `nstart` says, as in
#'   [stats::kmeans()].
#' @param tol The run has converged when no centre coordinate moves by more than this.
#' @param block_rows Rows per assignment block.
#' @return An object of class `kmeans`.
#' @section Float32: A float32 tensor `x` is clustered in float32: distances to the centres
#'   (rounded to float32 for each pass) come from float32 products (bounds under
#'   [qm_dist()]), while the centroid sums, the centres and their movement are kept in
#'   double. From the same starting centres on well-separated clusters the assignments
#'   equal float64's (and stats::kmeans()'s); a row whose two nearest centres are within
#'   the distance rounding of each other may go either way. `centers` holds the float32
#'   centres (as an R matrix, so the `kmeans` methods work), within about \eqn{2^{-24}}{2^-24}
#'   of the largest value of `x` of float64's; `withinss` and `totss` agree to about 1e-5.
#' @examplesIf qm_available()
#' set.seed(1)
#' fit <- qm_kmeans(as.matrix(iris[, 1:4]), 3, iter.max = 50)
#' fit$size
#' fit$centers
#' table(fit$cluster, iris$Species)
#' @export
qm_kmeans <- function(x, centers, iter.max = 10L, nstart = 1L, tol = 1e-8, block_rows = NULL) {
  arg_matrix_data(x, "x")
  names <- colnames(x)
  n <- data_dims(x)[1]
  d <- data_dims(x)[2]
  if (n < 2) stop("`x` must have at least two rows to cluster.", call. = FALSE)
  given_centres <- !(is.numeric(centers) && length(centers) == 1 && is.null(dim(centers)))
  if (given_centres) check_start_centres(centers, n, d) else k <- arg_count(centers, "centers", 1, n - 1)
  iter.max <- arg_count(iter.max, "iter.max")
  nstart <- arg_count(nstart, "nstart")
  tol <- arg_positive_number(tol, "tol")
  if (!is.null(block_rows)) block_rows <- arg_count(block_rows, "block_rows")
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  if (!is_float32_tensor(x)) x <- float64_input(x, scratch)
  refuse_incomplete_rows(x, "k-means", finite = TRUE)
  start <- if (given_centres) as.matrix(centers) + 0 else kmeanspp_centres(x, k)
  k <- nrow(start)
  if (is.null(block_rows)) block_rows <- max(1L, min(n, as.integer(2^23 / k)))
  # As stats::kmeans: given centres make one start.
  starts <- if (given_centres) 1L else nstart
  qm_ensure_kernels()
  best <- kmeans_run(x, start, iter.max, tol, block_rows)
  for (again in seq_len(starts - 1L)) {
    fit <- kmeans_run(x, kmeanspp_centres(x, k), iter.max, tol, block_rows)
    if (fit$tot.withinss < best$tot.withinss) best <- fit
  }
  centres <- matrix(best$centers, k, d, dimnames = list(seq_len(k), names))
  totss <- total_sum_of_squares(x)
  structure(list(cluster = best$cluster, centers = centres, totss = totss, withinss = best$withinss,
                 tot.withinss = best$tot.withinss, betweenss = totss - best$tot.withinss,
                 size = best$size, iter = best$iter, ifault = if (best$converged) 0L else 2L),
            class = "kmeans")
}

# One Lloyd run from the rows of `start`. Like stats::kmeans, a cluster that ends empty
# stops the fit, and a run that did not converge warns; the starting centres leave the
# device either way.
kmeans_run <- function(x, start, iter.max, tol, block_rows) {
  centres <- qm_tensor(start)
  on.exit(qm_release(centres))
  routine <- if (x@dtype == "float32") C_quillmere_cuda_kmeans_f32 else C_quillmere_cuda_kmeans
  out <- qm_retry(.Call(routine, live_handle(x), centres@handle, iter.max, tol, block_rows))
  out$size <- tabulate(out$cluster, nrow(start))
  if (any(out$size == 0L)) stop("empty cluster: try a better set of initial centers", call. = FALSE)
  if (!out$converged) {
    warning(sprintf("did not converge in %d iteration%s", as.integer(iter.max), if (iter.max == 1) "" else "s"),
            call. = FALSE)
  }
  out$tot.withinss <- sum(out$withinss)
  out
}

# sum((x - column means)^2), each intermediate freed as soon as the next one exists: two
# matrices the size of x are held beside it at most.
total_sum_of_squares <- function(x) {
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  spread <- scratch$keep(qm_broadcast(scratch$keep(colMeans(x)), x@shape))
  deviations <- scratch$keep(x - spread)
  release_handle(spread)
  squares <- scratch$keep(deviations^2)
  release_handle(deviations)
  as.vector(scratch$keep(sum(squares)))
}

# Starting centres given as a matrix: numbers, one column per column of `x`, fewer rows than `x`.
check_start_centres <- function(centers, n, d) {
  numeric_matrix <- (is.matrix(centers) && (is.numeric(centers) || is.logical(centers)) && !is.object(centers)) ||
    (is.data.frame(centers) && all(vapply(centers, is.numeric, TRUE)))
  if (!numeric_matrix || length(centers) == 0) {
    refuse_argument("centers", "a number of clusters or a numeric matrix of starting centres", centers)
  }
  if (ncol(centers) != d || nrow(centers) >= n) {
    stop(sprintf("`centers` (%d x %d) must have the %d columns of `x` and fewer than its %d rows.",
                 nrow(centers), ncol(centers), d, n), call. = FALSE)
  }
  if (anyNA(centers) || !all(is.finite(as.matrix(centers)))) stop("`centers` must hold finite numbers only.", call. = FALSE)
}

# k-means++: the first centre uniformly, each next one with probability proportional to the
# squared distance to the nearest centre chosen so far.
kmeanspp_centres <- function(x, k) {
  n <- x@shape[1]
  chosen <- sample.int(n, 1)
  nearest <- rep(Inf, n)
  for (j in seq_len(k - 1)) {
    newest <- x_row(x, chosen[j])
    distance <- if (x@dtype == "float32") {
      float32_distances_to(x, newest)
    } else {
      to_newest <- qm_dist(x, newest)
      on_host <- as.vector(to_newest)
      release_handle(to_newest)
      on_host
    }
    nearest <- pmin(nearest, distance^2)
    chosen <- c(chosen, if (sum(nearest) > 0) sample.int(n, 1, prob = nearest) else sample.int(n, 1))
  }
  # one row per chosen point, whatever the number of columns
  matrix(vapply(chosen, function(i) as.vector(x_row(x, i)), numeric(x@shape[2])), nrow = k, byrow = TRUE)
}

# Distances from the rows of a float32 x to one of its rows, in float32 (the row's values
# are float32 already), the temporary tensors released at once.
float32_distances_to <- function(x, row) {
  newest <- qm_tensor(row, dtype = "float32")
  on.exit(qm_release(newest))
  d <- qm_dist(x, newest)
  on.exit(qm_release(d), add = TRUE)
  as.vector(d)
}

x_row <- function(x, i) {
  n <- x@shape[1]
  row <- x[i + n * (seq_len(x@shape[2]) - 1L)]
  on.exit(release_handle(row))
  matrix(as.vector(row), 1)
}

# Distances to a row with a missing value are missing: neighbours of such rows mean nothing,
# so they are refused, naming the rows (found on the device). Centres cannot take infinite
# values either, so k-means refuses those rows too.
refuse_incomplete_rows <- function(x, purpose, finite = FALSE) {
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  flags <- scratch$keep(if (finite) !scratch$keep(is.finite(x)) else is.na(x))
  holes <- scratch$keep(rowSums(flags))
  found <- which(scratch$keep(holes > 0))
  rows <- as.vector(found)
  if (is_tensor(found)) release_handle(found)
  if (length(rows)) {
    shown <- paste(utils::head(rows, 10), collapse = ", ")
    stop(sprintf("`x` has %s values in row%s %s%s: %s need%s complete rows.", if (finite) "missing or infinite" else "missing",
                 if (length(rows) > 1) "s" else "", shown, if (length(rows) > 10) ", ..." else "",
                 purpose, if (purpose == "nearest neighbours") "" else "s"), call. = FALSE)
  }
}
