# Principal components against stats::prcomp().

pca_of <- function(h, q, center = TRUE, scale = FALSE) native("C_quillmere_cuda_pca", h, q, center, scale)

test_that("PCA agrees with prcomp with and without centring and scaling", {
  set.seed(8)
  inputs <- list(tall = matrix(rnorm(60, mean = 3), 12, 5) %*% diag(c(1, 10, 0.5, 2, 4)),
                 wide = matrix(rnorm(24, mean = -2), 4, 6))
  for (name in names(inputs)) {
    x <- inputs[[name]]
    n <- nrow(x)
    p <- ncol(x)
    q <- min(p, n - 1L)
    for (center in c(TRUE, FALSE)) for (scale in c(TRUE, FALSE)) {
      label <- sprintf("%s center=%s scale=%s", name, center, scale)
      ref <- prcomp(x, center = center, scale. = scale)
      h <- tensor(x)
      before <- device_memory_state()
      out <- pca_of(h, q, center, scale)
      after <- device_memory_state()
      # the scores block is the only allocation that outlives the call
      expect_identical(after$library, before$library + 8 * n * q, label = label)
      expect_identical(after$simulator$count, before$simulator$count + 1L, label = label)

      expect_named(out, c("sdev", "rotation", "x", "center", "scale", "scores_storage"))
      expect_equal(out$sdev, ref$sdev[seq_len(q)], tolerance = 1e-10, label = label)
      rotation <- matrix(out$rotation, p, q)
      s <- column_signs(rotation, ref$rotation[, seq_len(q)])
      expect_equal(rotation %*% diag(s, q), unname(ref$rotation[, seq_len(q)]), tolerance = 1e-8, label = label)
      expect_equal(matrix(out$x, n, q) %*% diag(s, q), unname(ref$x[, seq_len(q)]), tolerance = 1e-8, label = label)
      expect_equal(out$center, if (center) unname(ref$center) else rep(0, p), tolerance = 1e-14, label = label)
      expect_equal(out$scale, if (scale) unname(ref$scale) else rep(1, p), tolerance = 1e-14, label = label)

      expect_identical(fetch(out$scores_storage), out$x, label = label)
      expect_device_shape(out$scores_storage, c(n, q))
      native("C_quillmere_cuda_release", out$scores_storage)
      expect_memory_back(before, label = label)
      expect_identical(fetch(h, dim(x)), x, label = label)
    }
  }
})

test_that("fewer components are the leading columns of the full analysis", {
  set.seed(9)
  x <- matrix(rnorm(40), 10, 4)
  full <- pca_of(tensor(x), 4L, TRUE, TRUE)
  one <- pca_of(tensor(x), 1L, TRUE, TRUE)
  expect_equal(one$sdev, full$sdev[1], tolerance = 1e-12)
  expect_equal(abs(one$rotation), abs(full$rotation[1:4]), tolerance = 1e-10)
  expect_equal(abs(one$x), abs(full$x[1:10]), tolerance = 1e-10)
})

test_that("a constant or non-finite column cannot be scaled, and needs no scaling otherwise", {
  n <- 3L
  # A plain loop's mean of the constant column is not exactly 0.1 ...
  total <- 0
  for (i in seq_len(n)) total <- total + 0.1
  expect_false(total / n == 0.1)
  # ... yet the column has no spread at all and must be refused.
  constant <- cbind(c(1, 4, 2), rep(0.1, n), c(5, 3, 8))
  refused <- "Cannot scale constant or non-finite features."
  cases <- list(
    list(constant, TRUE),
    list(cbind(c(1, 4, 2), c(0, 0, 0)), FALSE),  # no spread about zero either
    list(cbind(c(1, 4, 2), c(1, NaN, 2)), TRUE),
    list(cbind(c(1, 4, 2), c(1, Inf, 2)), FALSE)
  )
  for (case in cases) {
    h <- tensor(case[[1]])
    expect_clean_failure(pca_of(h, 1L, case[[2]], TRUE), refused)
  }

  out <- pca_of(tensor(constant), 2L, TRUE, FALSE)
  expect_identical(out$scale, c(1, 1, 1))
  ref <- prcomp(constant)
  expect_equal(out$sdev, ref$sdev[1:2], tolerance = 1e-10)
  expect_equal(out$center, unname(ref$center), tolerance = 1e-15)
  # root mean square about zero for a constant, non-zero column, as scale(center = FALSE) does
  uncentred <- pca_of(tensor(constant), 2L, FALSE, TRUE)
  expect_equal(uncentred$scale, unname(attr(scale(constant, center = FALSE), "scaled:scale")), tolerance = 1e-14)
})

test_that("arguments are checked in order before any device work", {
  x5x3 <- tensor(matrix(rnorm(15), 5, 3))
  x3x5 <- tensor(matrix(rnorm(15), 3, 5))
  wrong <- "Native CUDA PCA requires one float64 matrix."
  range <- "Native CUDA PCA component count is out of range."
  flags <- "Native CUDA PCA flags must be TRUE or FALSE."
  cases <- list(
    list(tensor(matrix(1, 5, 3), "float32"), 1L, TRUE, TRUE, wrong),
    list(tensor(array(1, c(3, 2, 2))), 0L, NA, NA, wrong),
    list(upload(c(1, 2, 3)), 1L, TRUE, TRUE, wrong),
    list(x5x3, 0L, TRUE, TRUE, range),
    list(x5x3, 4L, TRUE, TRUE, range),
    list(x3x5, 3L, TRUE, TRUE, range),  # at most n - 1
    list(x5x3, NA, NA, TRUE, range),
    list(tensor(matrix(1:2 + 0, 1, 2)), 1L, TRUE, TRUE, range),
    list(x5x3, 1L, NA, TRUE, flags),
    list(x5x3, 1L, TRUE, NA, flags),
    list(x5x3, 1L, "maybe", TRUE, flags)
  )
  for (case in cases) {
    expect_clean_failure(pca_of(case[[1]], case[[2]], case[[3]], case[[4]]), case[[5]])
  }
  expect_length(pca_of(x5x3, 3L)$sdev, 3L)
  expect_length(pca_of(x3x5, 2L)$sdev, 2L)
})

test_that("column centres and scales match colMeans and sd for short and long columns", {
  # Short columns share a block and long ones are summed in parts that are folded twice
  # (2,500 rows) or that each take several rounds of rows (60,000 x 40); the constant
  # column in the middle keeps its value exactly as its mean.
  set.seed(93)
  for (size in list(c(2, 3), c(9, 130), c(300, 4), c(2500, 3), c(60000, 40))) {
    n <- size[1]
    p <- size[2]
    x <- matrix(rnorm(n * p, mean = 5), n, p)
    middle <- p %/% 2 + 1
    x[, middle] <- 0.1
    label <- sprintf("%d x %d", n, p)
    out <- pca_of(tensor(x), 1L, TRUE, FALSE)
    expect_equal(out$center, unname(colMeans(x)), tolerance = 1e-14, label = label)
    expect_identical(out$center[middle], 0.1, label = label)
    expect_identical(out$scale, rep(1, p), label = label)
    native("C_quillmere_cuda_release", out$scores_storage)

    x[, middle] <- x[, middle] + seq_len(n)
    scaled <- pca_of(tensor(x), 1L, TRUE, TRUE)
    expect_equal(scaled$scale, unname(apply(x, 2, sd)), tolerance = 1e-13, label = label)
    native("C_quillmere_cuda_release", scaled$scores_storage)
    uncentred <- pca_of(tensor(x), 1L, FALSE, TRUE)
    expect_equal(uncentred$scale, unname(sqrt(colSums(x^2) / (n - 1))), tolerance = 1e-13, label = label)
    native("C_quillmere_cuda_release", uncentred$scores_storage)
  }
})
