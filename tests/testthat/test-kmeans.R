kmeans_native <- function(x, centres, max_iter = 100L, tolerance = 1e-9, block_rows = 1000L) {
  native("C_quillmere_cuda_kmeans", x, centres, max_iter, tolerance, block_rows)
}
four_points <- rbind(c(0, 0), c(2, 0), c(10, 10), c(12, 10))

test_that("centres already at their means converge in one iteration", {
  out <- kmeans_native(tensor(four_points), tensor(rbind(c(1, 0), c(11, 10))), 10L, 0.5, 10L)
  expect_identical(out, list(cluster = c(1L, 1L, 2L, 2L), centers = c(1, 11, 0, 10), withinss = c(2, 2),
                             iter = 1L, converged = TRUE))
})

test_that("results match stats::kmeans (Lloyd) from the same centres, whatever the block size", {
  set.seed(51)
  x <- rbind(matrix(rnorm(60 * 3, 0), 60, 3), matrix(rnorm(50 * 3, 4), 50, 3), matrix(rnorm(47 * 3, -3), 47, 3))
  start <- x[c(1, 2, 3, 100), ]
  expected <- stats::kmeans(x, start, iter.max = 100, algorithm = "Lloyd")
  h <- tensor(x)
  hc <- tensor(start)
  for (block_rows in c(1L, 7L, 157L, 1000L)) {
    out <- kmeans_native(h, hc, block_rows = block_rows)
    label <- paste("block rows", block_rows)
    expect_identical(out$cluster, unname(expected$cluster), label = label)
    expect_equal(out$centers, as.vector(expected$centers), tolerance = 1e-10, label = label)
    expect_equal(out$withinss, expected$withinss, tolerance = 1e-10, label = label)
    expect_identical(out$iter, expected$iter, label = label)
    expect_true(out$converged)
  }
  # the starting centres are the routine's own copy
  expect_identical(fetch(hc, dim(start)), start)
})

test_that("an iteration limit that ends the run first reports iter = limit and not converged", {
  set.seed(52)
  x <- rbind(matrix(rnorm(40, 0), 20, 2), matrix(rnorm(40, 6), 20, 2))
  start <- x[c(1, 2), ]
  out <- kmeans_native(tensor(x), tensor(start), max_iter = 1L)
  expect_identical(out$iter, 1L)
  expect_false(out$converged)
  # one update of the centres, then one reassignment: Lloyd's step written out in R
  d0 <- euclidean_reference(x, start)
  first <- max.col(-d0, ties.method = "first")
  centres <- rbind(base::colMeans(x[first == 1, , drop = FALSE]), base::colMeans(x[first == 2, , drop = FALSE]))
  d1 <- euclidean_reference(x, centres)
  second <- max.col(-d1, ties.method = "first")
  expect_equal(out$centers, as.vector(centres), tolerance = 1e-12)
  expect_identical(out$cluster, second)
  expect_equal(out$withinss, vapply(1:2, function(c) sum(d1[second == c, c]^2), numeric(1)), tolerance = 1e-10)
})

test_that("ties go to the lowest centre and a cluster without rows keeps its centre", {
  x <- rbind(c(0, 0), c(2, 0), c(1, 1), c(1, -1))
  tied <- kmeans_native(tensor(x), tensor(rbind(c(1, 0), c(1, 0))), 5L, 1e-6, 2L)
  expect_identical(tied$cluster, rep(1L, 4))
  expect_identical(tied$centers, c(1, 1, 0, 0))
  expect_identical(tied$withinss, c(4, 0))
  expect_true(tied$converged)

  far <- kmeans_native(tensor(four_points), tensor(rbind(c(0, 0), c(12, 10), c(1000, -1000))), 10L, 1e-6, 3L)
  expect_identical(far$cluster, c(1L, 1L, 2L, 2L))
  expect_identical(far$centers, c(1, 11, 1000, 0, 10, -1000))
  expect_identical(far$withinss, c(2, 2, 0))
  expect_identical(sum(far$withinss), 4)
})

test_that("k-means checks its arguments in order", {
  x <- tensor(four_points)
  c2 <- tensor(rbind(c(1, 0), c(11, 10)))
  c4 <- tensor(four_points)
  c3cols <- tensor(matrix(1, 2, 3))
  f32 <- tensor(four_points, "float32")
  conform <- "Native CUDA k-means requires conformable float64 matrices."
  centre_count <- "Native CUDA k-means centre count is out of range."
  params <- "Native CUDA k-means iteration parameters are invalid."
  cases <- list(
    list(quote(kmeans_native(x, "no")), "Expected a live quillmere native external pointer."),
    list(quote(kmeans_native(f32, c2)), conform),
    list(quote(kmeans_native(x, c3cols)), conform),
    list(quote(kmeans_native(x, c4)), centre_count),
    list(quote(kmeans_native(x, c4, 0L, -1)), centre_count),
    list(quote(kmeans_native(x, c2, 0L)), params),
    list(quote(kmeans_native(x, c2, NA)), params),
    list(quote(kmeans_native(x, c2, 10L, 1, 0L)), params),
    list(quote(kmeans_native(x, c2, 10L, 1, NA)), params)
  )
  for (tolerance in list(0, -1, NA, NaN, Inf, -Inf)) cases[[length(cases) + 1]] <- list(bquote(kmeans_native(x, c2, 10L, .(tolerance))), params)
  for (case in cases) expect_clean_failure(eval(case[[1]]), case[[2]])
})

# Lloyd's steps written out in R: assignment to the nearest centre (ties to the lowest),
# then the means, a centre without rows staying where it was.
lloyd_reference <- function(x, centres, iterations) {
  nearest <- function(centres) max.col(-euclidean_sq(x, centres), ties.method = "first")
  cluster <- nearest(centres)
  for (i in seq_len(iterations)) {
    for (c in seq_len(nrow(centres))) {
      if (any(cluster == c)) centres[c, ] <- base::colMeans(x[cluster == c, , drop = FALSE])
    }
    cluster <- nearest(centres)
  }
  list(cluster = cluster, centers = centres)
}
euclidean_sq <- function(x, centres) outer(rowSums(x^2), rowSums(centres^2), "+") - 2 * x %*% t(centres)

test_that("blocks of rows, tiles of coordinates and many clusters add up like plain R", {
  # Up to 16 clusters add up in registers, by runs of 65,536 rows (70,000 rows make two);
  # 17 and more in shared memory, where 5000 rows span several blocks of rows and 20
  # coordinates several tiles; 1500 clusters pass the shared counters and leave room for
  # two coordinates a tile; 4200 centres pass the shared sums, so those rows add to device
  # memory directly. A far centre ends up empty.
  set.seed(97)
  cases <- list(list(n = 5000, d = 3, k = 4, iterations = 3L),
                list(n = 70000, d = 2, k = 16, iterations = 2L),
                list(n = 3000, d = 5, k = 17, iterations = 2L),
                list(n = 2500, d = 20, k = 300, iterations = 2L),
                list(n = 2300, d = 3, k = 1500, iterations = 1L),
                list(n = 4300, d = 2, k = 4200, iterations = 1L))
  for (case in cases) {
    x <- matrix(rnorm(case$n * case$d), case$n, case$d)
    start <- x[seq_len(case$k), , drop = FALSE]
    start[2, ] <- 1e6  # never the nearest
    expected <- lloyd_reference(x, start, case$iterations)
    out <- kmeans_native(tensor(x), tensor(start), case$iterations, 1e-300, case$n)
    label <- sprintf("n = %d, d = %d, k = %d", case$n, case$d, case$k)
    expect_identical(out$cluster, expected$cluster, label = label)
    expect_equal(out$centers, as.vector(expected$centers), tolerance = 1e-12, label = label)
    expect_identical(out$centers[2 + case$k * (seq_len(case$d) - 1)], rep(1e6, case$d), label = label)
    expect_identical(out$withinss[2], 0, label = label)
  }
})
