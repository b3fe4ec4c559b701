# The R interface to distances, neighbours and k-means, against base R and stats.

brute_knn <- function(x, k) {
  d <- as.matrix(dist(x))
  diag(d) <- Inf
  index <- t(apply(d, 1, function(row) order(row, seq_along(row))[seq_len(k)]))
  list(nn.index = unname(index), nn.dist = unname(t(vapply(seq_len(nrow(d)), function(i) d[i, index[i, ]], numeric(k)))))
}

test_that("qm_dist matches dist() and a cosine reference", {
  x <- matrix(rnorm(40), 10, 4)
  y <- matrix(rnorm(12), 3, 4)
  expect_equal(as.matrix(qm_dist(x)), unname(as.matrix(dist(x))), tolerance = 1e-10)
  cross <- outer(seq_len(10), seq_len(3), Vectorize(function(i, j) sqrt(sum((x[i, ] - y[j, ])^2))))
  expect_equal(as.matrix(qm_dist(x, y)), cross, tolerance = 1e-10)
  cosine <- 1 - (x %*% t(y)) / outer(sqrt(rowSums(x^2)), sqrt(rowSums(y^2)))
  expect_equal(as.matrix(qm_dist(x, y, "cosine")), cosine, tolerance = 1e-10)
  expect_identical(diag(as.matrix(qm_dist(x))), rep(0, 10))
})

test_that("qm_knn agrees with a brute-force search, whatever the block size", {
  x <- matrix(sample(0:3, 200, replace = TRUE), 50, 4) + 0  # many ties
  ref <- brute_knn(x, 5)
  for (block in list(NULL, 7L, 50L)) {
    got <- qm_knn(x, 5, block_rows = block, progress = FALSE)
    expect_identical(got$nn.index, ref$nn.index)
    expect_equal(got$nn.dist, ref$nn.dist, tolerance = 1e-10)
  }
  expect_error(qm_knn(x, 50), "`k` must be a whole number between 1 and 49, not 50", fixed = TRUE)
  expect_output(with_bar <- qm_knn(x, 5, block_rows = 20L, progress = TRUE), "100%")
  expect_identical(with_bar$nn.index, ref$nn.index)
  topk <- qm_topk(as.matrix(dist(x)), seq_len(50), 5L)
  expect_identical(topk$index, ref$nn.index)
})

test_that("qm_kmeans matches stats::kmeans (Lloyd) from the same centres", {
  x <- as.matrix(iris[, 1:4])
  start <- x[c(1, 51, 101), ]
  got <- qm_kmeans(x, start, iter.max = 20, block_rows = 37)
  ref <- stats::kmeans(x, start, iter.max = 20, algorithm = "Lloyd")
  expect_s3_class(got, "kmeans")
  expect_identical(got$cluster, unname(ref$cluster))
  expect_equal(unname(got$centers), unname(ref$centers), tolerance = 1e-10)
  expect_identical(colnames(got$centers), colnames(x))
  expect_equal(got$withinss, ref$withinss, tolerance = 1e-8)
  expect_equal(got$totss, ref$totss, tolerance = 1e-8)
  expect_equal(got$betweenss, ref$betweenss, tolerance = 1e-8)
  expect_identical(got$size, ref$size)
  expect_identical(got$ifault, 0L)

  set.seed(7)
  a <- qm_kmeans(x, 3)
  set.seed(7)
  b <- qm_kmeans(x, 3)
  expect_identical(a$cluster, b$cluster)
  expect_identical(sort(a$size), sort(as.integer(table(a$cluster))))
})

test_that("qm_knn refuses rows with missing values, naming them, and leaves memory where it was", {
  x <- matrix(c(1, 2, NA, 4, 5, 6, NaN, 8, 9, 10), 5, 2)
  before <- device_memory_state()
  expect_error(qm_knn(x, 2), "`x` has missing values in rows 2, 3: nearest neighbours need complete rows.", fixed = TRUE)
  expect_error(qm_knn(qm_tensor(x[-2, ]), 2), "`x` has missing values in row 2: nearest neighbours need complete rows.",
               fixed = TRUE)
  expect_memory_back(before)
})

test_that("qm_kmeans warns as stats::kmeans when it stops before converging, and starts one-column data", {
  x <- as.matrix(iris[, 1:4])
  start <- x[c(1, 51, 101), ]
  expect_warning(fit <- qm_kmeans(x, start, iter.max = 1), "did not converge in 1 iteration", fixed = TRUE)
  expect_identical(fit$ifault, 2L)
  one <- matrix(c(1, 1.5, 2, 10, 11, 12, 30, 31), ncol = 1)
  set.seed(4)
  fit <- qm_kmeans(one, 3)
  expect_identical(dim(fit$centers), c(3L, 1L))
  expect_identical(sort(as.vector(table(fit$cluster))), c(2L, 3L, 3L))
})
