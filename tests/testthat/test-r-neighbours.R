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

test_that("qm_kmeans finds the partition stats::kmeans finds when the clusters are clear", {
  set.seed(3)
  corners <- cbind(c(0, 10, 0, 10), c(0, 0, 10, 10))
  x <- corners[rep(1:4, c(30, 20, 25, 15)), ] + matrix(rnorm(180, sd = 0.5), 90)
  fit <- qm_kmeans(x, 4, nstart = 3)
  ref <- stats::kmeans(x, 4, nstart = 3)
  # the same partition under other labels: one label of each to one of the other
  labels <- table(fit$cluster, ref$cluster)
  expect_true(all(rowSums(labels > 0) == 1) && all(colSums(labels > 0) == 1))
  ours_to_theirs <- apply(labels, 1, which.max)
  expect_equal(unname(fit$centers), unname(ref$centers[ours_to_theirs, ]), tolerance = 1e-10)
  expect_identical(fit$size, ref$size[ours_to_theirs])
  expect_equal(fit$tot.withinss, ref$tot.withinss, tolerance = 1e-10)
  expect_equal(fit$betweenss, ref$betweenss, tolerance = 1e-10)
})

test_that("qm_kmeans stops on an empty cluster with stats::kmeans's words, holding nothing", {
  x <- as.matrix(iris[, 1:4])
  far <- rbind(x[c(1, 51, 101), ], c(100, 100, 100, 100))
  words <- tryCatch(stats::kmeans(x, far), error = conditionMessage)
  expect_identical(words, "empty cluster: try a better set of initial centers")
  on_device <- qm_tensor(x)
  expect_clean_failure(qm_kmeans(on_device, far), words)
  expect_clean_failure(qm_kmeans(on_device, far, nstart = 3), words)
})

test_that("qm_kmeans keeps the best of nstart starts, each seeded as a single start would be", {
  # A wide cloud and four tight clusters around it: k-means++ starts land on different
  # local optima.
  set.seed(11)
  tight <- cbind(c(20, -20, 0, 0), c(0, 0, 20, -20))
  x <- rbind(matrix(rnorm(400, sd = 4), 200), tight[rep(1:4, each = 6), ] + matrix(rnorm(48, sd = 0.2), 24))
  set.seed(4)
  singles <- lapply(1:4, function(i) qm_kmeans(x, 5, iter.max = 100))
  set.seed(4)
  best <- qm_kmeans(x, 5, iter.max = 100, nstart = 4)
  within <- vapply(singles, function(fit) fit$tot.withinss, numeric(1))
  expect_gt(max(within), 1.05 * min(within))  # the fixture has a bad start
  expect_identical(best$tot.withinss, min(within))
  expect_identical(best$cluster, singles[[which.min(within)]]$cluster)

  # As stats::kmeans: starting centres given as a matrix make one start.
  start <- x[c(1, 201, 207, 213, 219), ]
  expect_identical(qm_kmeans(x, start, nstart = 5), qm_kmeans(x, start))
  for (bad in list(0, 2.5, NA, "2", c(2, 3))) {
    expect_error(qm_kmeans(x, 5, nstart = bad), "`nstart` must be a whole number at least 1", fixed = TRUE)
  }
})
