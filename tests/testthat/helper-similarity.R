# References for the similarity routines, computed with plain R and independent of the
# package: distances, a brute-force stable kNN and a loop-based stable top-k.

# Euclidean distances between the rows of x and of y, straight from the definition.
euclidean_reference <- function(x, y = x) {
  out <- matrix(0, nrow(x), nrow(y))
  for (i in seq_len(nrow(x))) for (j in seq_len(nrow(y))) out[i, j] <- sqrt(sum((x[i, ] - y[j, ])^2))
  out
}

# 1 - cos(x, y); pairs involving a zero row are 1.
cosine_reference <- function(x, y = x) {
  out <- matrix(1, nrow(x), nrow(y))
  for (i in seq_len(nrow(x))) for (j in seq_len(nrow(y))) {
    nx <- sqrt(sum(x[i, ]^2))
    ny <- sqrt(sum(y[j, ]^2))
    if (nx > 0 && ny > 0) out[i, j] <- 1 - sum(x[i, ] * y[j, ]) / (nx * ny)
  }
  out
}

# For every row i of `distances`, the k smallest entries other than column own[i],
# ordered by value and then by the lower column; NaN after every number. order() is
# stable, so equal values keep column order.
stable_topk_reference <- function(distances, own, k) {
  index <- matrix(0L, nrow(distances), k)
  value <- matrix(0, nrow(distances), k)
  for (i in seq_len(nrow(distances))) {
    candidates <- setdiff(seq_len(ncol(distances)), own[i])
    picked <- candidates[order(distances[i, candidates], na.last = TRUE)][seq_len(k)]
    index[i, ] <- picked
    value[i, ] <- distances[i, picked]
  }
  list(index = index, distance = value)
}

row_norms <- function(h) native("C_quillmere_cuda_row_norms", h)
knn_block <- function(h, norms, start, count, k, metric = "euclidean") {
  native("C_quillmere_cuda_knn_block", h, norms, as.integer(start), as.integer(count), as.integer(k), metric)
}
distance_block <- function(h, ref, norms, start, count, metric = "euclidean", self = FALSE) {
  native("C_quillmere_cuda_distance_block", h, ref, norms, as.integer(start), as.integer(count), metric, self)
}
cpu_topk <- function(distances, own, k) native("C_quillmere_cpu_stable_topk", distances, as.integer(own), as.integer(k))

# The extents of a tensor: reducing the first dimension with keepdim keeps the others and
# the number of dimensions; the first extent follows from the value count.
shape_of <- function(h) {
  shape <- native("C_quillmere_cuda_reduce", h, 1L, TRUE, "sum")$shape
  shape[1] <- length(download(h)) / prod(shape[-1])
  as.integer(shape)
}

# Releases a tensor handle a call returned, so its memory is back at once rather than
# whenever the garbage collector finds the handle unreachable.
release_result <- function(value) {
  if (typeof(value) == "externalptr") native("C_quillmere_cuda_release", value)
  invisible(NULL)
}

# Runs `call` (evaluated in `env`) with the n-th device allocation (n = 0, 1, ...) failing,
# for every n until the call goes through; each failure must be clean and report the
# allocation. Returns how many allocations the call made.
expect_every_allocation_fails_cleanly <- function(call, oom, env = parent.frame(), limit = 100L) {
  # Every failure must leave memory exactly here, so one collection serves the whole loop.
  before <- device_memory_state()
  for (n in 0:limit) {
    qsim_fail_alloc(n, 2L)
    err <- tryCatch({ release_result(eval(call, env)); NULL }, error = conditionMessage)
    qsim_reset()
    expect_memory_back(before)
    if (is.null(err)) return(n)
    testthat::expect_identical(err, paste0("cuMemAlloc: ", oom))
    if (!identical(err, paste0("cuMemAlloc: ", oom))) break
  }
  NA_integer_
}

# The kernels `call` launches, in order, found by failing the n-th launch for every n until
# the call goes through; each failure must be clean and name its kernel.
launched_kernels <- function(call, status_text, env = parent.frame(), limit = 100L) {
  kernels <- character()
  # Every failure must leave memory exactly here, so one collection serves the whole loop.
  before <- device_memory_state()
  for (n in 0:limit) {
    qsim_fail_launch(n, 719L)
    err <- tryCatch({ release_result(eval(call, env)); NULL }, error = conditionMessage)
    qsim_reset()
    expect_memory_back(before)
    if (is.null(err)) return(kernels)
    if (!endsWith(err, paste0(": ", status_text))) {
      testthat::fail(paste("unexpected error:", err))
      break
    }
    kernels <- c(kernels, sub(": .*", "", err))
  }
  NA_character_
}
