# Distances, kNN, k-means and PCA of float32 tensors: computed in float32 with double
# accumulation, checked against base R / stats on the double data within the bounds the
# documentation states (u = 2^-24, float32's unit roundoff).

u32 <- 2^-24

as_f32_tensor <- function(x) qm_tensor(x, dtype = "float32")

test_that("float32 distances stay within the stated bound of dist() on the double data, as float32 tensors", {
  set.seed(11)
  cases <- list(
    normal = list(x = matrix(rnorm(60), 15, 4), y = matrix(rnorm(20), 5, 4)),
    offset = list(x = matrix(rnorm(90, mean = 50), 30, 3), y = matrix(rnorm(12, mean = 50), 4, 3)),
    wide = list(x = matrix(runif(200), 4, 50), y = matrix(runif(150), 3, 50)),
    zero_row = list(x = rbind(0, matrix(rnorm(18), 6, 3)), y = rbind(matrix(rnorm(6), 2, 3), 0)))
  for (name in names(cases)) {
    x <- cases[[name]]$x
    y <- cases[[name]]$y
    p <- ncol(x)
    tx <- as_f32_tensor(x)
    ty <- as_f32_tensor(y)
    sq <- outer(rowSums(x^2), rowSums(y^2), "+")
    for (self in c(TRUE, FALSE)) {
      other <- if (self) x else y
      d <- if (self) qm_dist(tx) else qm_dist(tx, ty)
      expect_identical(d@dtype, "float32", info = name)
      got <- as.matrix(d)
      ref <- euclidean_reference(x, other)
      bound <- (p + 8) * u32 * (if (self) outer(rowSums(x^2), rowSums(x^2), "+") else sq)
      expect_true(all(abs(got^2 - ref^2) <= bound), info = paste(name, self))
      if (self) expect_identical(diag(got), rep(0, nrow(x)), info = name)
      cosine <- as.matrix(if (self) qm_dist(tx, metric = "cosine") else qm_dist(tx, ty, metric = "cosine"))
      cosine_ref <- cosine_reference(x, other)
      if (self) diag(cosine_ref) <- 0  # a row against itself, zero rows too
      expect_true(all(abs(cosine - cosine_ref) <= (p + 8) * u32), info = paste(name, self))
    }
  }
  # float64 tensors and R matrices keep the float64 path; a float32 x with R data y too
  x <- cases$normal$x
  expect_identical(qm_dist(x)@dtype, "float64")
  expect_identical(qm_dist(qm_tensor(x))@dtype, "float64")
  expect_identical(qm_dist(as_f32_tensor(x), cases$normal$y)@dtype, "float64")
  expect_equal(as.matrix(qm_dist(x)), unname(as.matrix(dist(x))), tolerance = 1e-12)
})

test_that("float32 kNN finds float64's neighbours, differing only at near-ties within float32 rounding", {
  set.seed(5)
  cases <- list(
    # small integers: every product is exact in float32, so even the tie-breaks agree
    ties = matrix(sample(0:3, 200, replace = TRUE), 50, 4) + 0,
    normal = matrix(rnorm(400), 80, 5),
    clustered = matrix(rnorm(240, sd = 0.01), 60, 4) + matrix(rep(c(0, 5, 10), each = 20), 60, 4))
  for (name in names(cases)) {
    x <- cases[[name]]
    k <- 6
    ref <- as.matrix(dist(x))
    diag(ref) <- Inf
    bound <- (ncol(x) + 8) * u32 * outer(rowSums(x^2), rowSums(x^2), "+")
    for (block in list(NULL, 17L)) {
      got <- qm_knn(as_f32_tensor(x), k, block_rows = block, progress = FALSE)
      expect_identical(dim(got$nn.index), c(nrow(x), as.integer(k)))
      for (i in seq_len(nrow(x))) {
        truth <- order(ref[i, ], seq_len(nrow(x)))[seq_len(k)]
        # a neighbour float64 ranks elsewhere must be within the rounding of the k-th distance
        kth <- ref[i, truth[k]]
        swapped <- setdiff(got$nn.index[i, ], truth)
        if (name == "ties") expect_identical(got$nn.index[i, ], truth)
        expect_true(all(abs(ref[i, swapped]^2 - kth^2) <= 2 * bound[i, swapped]), info = paste(name, i))
        expect_true(all(abs(got$nn.dist[i, ]^2 - ref[i, got$nn.index[i, ]]^2) <= bound[i, got$nn.index[i, ]]),
                    info = paste(name, i))
      }
    }
  }
  # cosine neighbours of well-spread directions
  x <- cases$normal
  got <- qm_knn(as_f32_tensor(x), 3, metric = "cosine", progress = FALSE)
  ref <- cosine_reference(x)
  diag(ref) <- Inf
  for (i in seq_len(nrow(x))) {
    expect_true(all(abs(got$nn.dist[i, ] - ref[i, got$nn.index[i, ]]) <= (ncol(x) + 8) * u32))
    expect_true(all(ref[i, got$nn.index[i, ]] <= sort(ref[i, ])[3] + 2 * (ncol(x) + 8) * u32))
  }
})

test_that("float32 k-means from the same centres assigns as stats::kmeans on well-separated data", {
  set.seed(3)
  corners <- cbind(c(0, 10, 0, 10, 5), c(0, 0, 10, 10, 5), c(1, 2, 3, 4, 5))
  sizes <- c(300L, 200L, 250L, 150L, 100L)
  x <- corners[rep(1:5, sizes), ] + matrix(rnorm(3000, sd = 0.7), 1000)
  for (block in list(NULL, 333L)) {
    start <- x[c(1, 301, 501, 751, 901), ]
    got <- qm_kmeans(as_f32_tensor(x), start, iter.max = 30, block_rows = block)
    ref <- stats::kmeans(x, start, iter.max = 30, algorithm = "Lloyd")
    expect_s3_class(got, "kmeans")
    expect_identical(got$cluster, unname(ref$cluster))
    expect_identical(got$size, ref$size)
    # means of float32 data in double, then rounded to float32
    expect_true(all(abs(got$centers - ref$centers) <= 4 * u32 * max(abs(x))))
    expect_equal(got$withinss, ref$withinss, tolerance = 1e-5)
    expect_equal(got$totss, ref$totss, tolerance = 1e-5)
    expect_identical(got$ifault, 0L)
  }
  # many clusters take the shared-memory and the device-memory sums
  for (k in c(40L, 300L)) {
    y <- matrix(rep(seq_len(k) * 10, each = 3), ncol = 1) + rep(c(-0.5, 0, 0.5), k)
    y <- cbind(y, -y)
    start <- y[seq(2, 3 * k, by = 3), , drop = FALSE]
    got <- qm_kmeans(as_f32_tensor(y), start, iter.max = 5)
    expect_identical(got$cluster, rep(seq_len(k), each = 3))
    expect_equal(unname(got$centers), unname(start), tolerance = 1e-7)
  }
  # k-means++ seeding works on float32 data too
  set.seed(9)
  fit <- qm_kmeans(as_f32_tensor(x), 5, nstart = 2)
  expect_identical(sort(fit$size), sort(sizes))
})

test_that("float32 PCA is within the stated bounds of prcomp on the double data, scores as a float32 tensor", {
  set.seed(2)
  basis <- qr.Q(qr(matrix(rnorm(36), 6)))
  cases <- list(
    spread = list(x = matrix(rnorm(300 * 6), 300) %*% diag(c(10, 6, 3, 1.5, 0.7, 0.2)) %*% basis + 100, scale = FALSE),
    scaled = list(x = as.matrix(USArrests), scale = TRUE),
    wide = list(x = matrix(rnorm(5 * 8), 5), scale = FALSE))
  for (name in names(cases)) {
    x <- cases[[name]]$x
    scale. <- cases[[name]]$scale
    n <- nrow(x)
    got <- qm_prcomp(as_f32_tensor(x), scale. = scale.)
    ref <- stats::prcomp(x, scale. = scale.)
    q <- min(ncol(x), n - 1L)
    expect_s3_class(got, "prcomp")
    expect_identical(got$device_scores@dtype, "float32", info = name)
    expect_identical(got$device_scores@shape, c(n, q))
    expect_identical(as.matrix(got$device_scores), unname(got$x))
    # the cross-product's rounding, in variance units
    err <- (n + 6) * u32 * sum(ref$sdev^2)
    expect_true(all(abs(got$sdev^2 - ref$sdev^2) <= err), info = name)
    expect_equal(unname(got$center), unname(ref$center), tolerance = 1e-6)
    variances <- ref$sdev[seq_len(q)]^2
    for (i in seq_len(q)) {
      gap <- min(abs(variances[i] - ref$sdev[-i]^2))
      if (gap < 1e3 * err) next  # a nearly repeated variance has no stable direction
      turn <- sign(sum(got$rotation[, i] * ref$rotation[, i]))
      moved <- sqrt(sum((turn * got$rotation[, i] - ref$rotation[, i])^2))
      expect_true(moved <= 2 * err / gap + 1e-6, info = paste(name, i))
      scores <- max(abs(turn * got$x[, i] - ref$x[, i]))
      expect_true(scores <= (moved + 1e-5) * max(sqrt(rowSums(scale(x, scale = scale.)^2))), info = paste(name, i))
    }
    qm_release(got$device_scores)
  }
  # rank. keeps the first components of the float32 scores
  got <- qm_prcomp(as_f32_tensor(cases$spread$x), rank. = 2)
  expect_identical(got$device_scores@shape, c(300L, 2L))
  expect_identical(length(got$sdev), 6L)
})

test_that("float32 tensors run the float32 kernels and float64 data never do", {
  kernels <- c("quillmere_distance_from_gram_f32", "quillmere_distance_from_gram_f32_to_f64",
               "quillmere_distance_from_gram_f64", "quillmere_kmeans_accumulate_f32", "quillmere_kmeans_accumulate_f64",
               "quillmere_column_stats_f32", "quillmere_column_stats_f64")
  ran <- function(expr) {
    before <- vapply(kernels, qsim_launches, 0)
    force(expr)
    names(which(vapply(kernels, qsim_launches, 0) > before))
  }
  x <- matrix(rnorm(60), 20, 3)
  tx <- as_f32_tensor(x)
  expect_identical(ran(qm_dist(tx)), "quillmere_distance_from_gram_f32")
  expect_identical(ran(qm_knn(tx, 2, progress = FALSE)), "quillmere_distance_from_gram_f32_to_f64")
  expect_identical(ran(qm_kmeans(tx, x[1:2, ])),
                   c("quillmere_distance_from_gram_f32_to_f64", "quillmere_kmeans_accumulate_f32"))
  expect_identical(ran(qm_prcomp(tx)), "quillmere_column_stats_f32")
  expect_identical(ran(qm_knn(x, 2, progress = FALSE)), "quillmere_distance_from_gram_f64")
  expect_identical(ran(qm_kmeans(qm_tensor(x), x[1:2, ])),
                   c("quillmere_distance_from_gram_f64", "quillmere_kmeans_accumulate_f64"))
  expect_identical(ran(qm_prcomp(x)), "quillmere_column_stats_f64")
})

test_that("float32 analytics refuse bad input cleanly and leave device memory where it was", {
  x <- matrix(c(1, 2, NA, 4, 5, 6, 7, 8, Inf, 10), 5, 2)
  tx <- as_f32_tensor(x)
  good <- as_f32_tensor(matrix(rnorm(20), 10, 2))
  before <- device_memory_state()
  expect_error(qm_knn(tx, 2), "`x` has missing values in row 3: nearest neighbours need complete rows.", fixed = TRUE)
  expect_error(qm_kmeans(tx, 2), "`x` has missing or infinite values in rows 3, 4: k-means needs complete rows.",
               fixed = TRUE)
  expect_error(qm_prcomp(tx), "principal components need finite values", fixed = TRUE)
  expect_error(qm_dist(good, as_f32_tensor(matrix(1, 2, 3))), "must have the same number of columns", fixed = TRUE)
  expect_memory_back(before)

  # successful runs keep nothing once their results are gone
  before <- device_memory_state()
  set.seed(1)
  fits <- list(qm_dist(good), qm_knn(good, 3, block_rows = 4L, progress = FALSE), qm_kmeans(good, 2),
               qm_prcomp(good)$device_scores)
  rm(fits)
  expect_memory_back(before)

  # device failures in the middle of each routine free what it made
  calls <- list(
    dist = function() qm_dist(good),
    knn = function() qm_knn(good, 3, block_rows = 4L, progress = FALSE),
    kmeans = function() qm_kmeans(good, as.matrix(download(good@handle))[1:2, , drop = FALSE] + 0, iter.max = 3),
    pca = function() qm_prcomp(good))
  for (name in names(calls)) {
    # (an out-of-memory status would be retried after a collection, so another status)
    for (fault in c(function() qsim_fail_alloc(2L, status = 1L), function() qsim_fail_blas(0L), function() qsim_fail_launch(1L))) {
      before <- device_memory_state()
      fault()
      result <- tryCatch(calls[[name]](), error = function(e) e)
      qsim_reset()
      expect_s3_class(result, "error")
      rm(result)
      expect_memory_back(before, info = name)
    }
  }

  # the native routines check their operands' types
  f64 <- qm_tensor(matrix(rnorm(20), 10, 2))
  expect_error(native("C_quillmere_cuda_distance_f32", f64@handle, good@handle, "euclidean", FALSE),
               "Native CUDA float32 distance requires conformable float32 matrices.", fixed = TRUE)
  expect_error(native("C_quillmere_cuda_knn_block_f32", f64@handle, NULL, 0L, 1L, 1L, "cosine"),
               "Native CUDA float32 kNN requires one float32 reference matrix.", fixed = TRUE)
  expect_error(native("C_quillmere_cuda_kmeans_f32", good@handle, good@handle, 3L, 1e-8, 4L),
               "Native CUDA float32 k-means requires a float32 matrix and conformable float64 centers.", fixed = TRUE)
  expect_error(native("C_quillmere_cuda_pca_f32", f64@handle, 1L, TRUE, FALSE),
               "Native CUDA float32 PCA requires one float32 matrix.", fixed = TRUE)
  expect_error(native("C_quillmere_cuda_row_norms_f32", f64@handle),
               "Native CUDA float32 row norms require one float32 matrix.", fixed = TRUE)
})
