# Brute-force neighbours of query rows start + 1 .. start + count of x, as count x k matrices.
knn_reference <- function(distances, start, count, k) {
  rows <- start + seq_len(count)
  stable_topk_reference(distances[rows, , drop = FALSE], rows, k)
}

test_that("kNN blocks match a brute-force search with ties broken by the lower row, for both kernels", {
  # Small integer coordinates make many exactly equal distances (square roots of integers).
  set.seed(31)
  n <- 300
  x <- matrix(sample(0:3, n * 2, replace = TRUE), n, 2)
  h <- tensor(x)
  norms <- row_norms(h)
  exact <- euclidean_reference(x)
  for (k in c(1L, 7L, 32L, 33L, 80L, n - 1L)) {
    for (block in list(c(0L, n), c(37L, 101L))) {
      got <- knn_block(h, norms, block[1], block[2], k)
      expected <- knn_reference(exact, block[1], block[2], k)
      label <- sprintf("k = %d, start = %d", k, block[1])
      expect_identical(got$index, as.vector(expected$index), label = label)
      expect_identical(got$distance, as.vector(expected$distance), label = label)
    }
  }
})

test_that("the selection in rounds keeps the stable order across rounds, tiles and ties", {
  # Integer coordinates: many exactly equal distances, also where one round ends and the
  # next begins. Twin rows are at distance 0 from each other; a NaN row is at NaN from all.
  set.seed(36)
  grid <- matrix(sample(0:2, 150 * 2, replace = TRUE), 150, 2)
  twins <- rbind(grid[1:60, ], grid[1:60, ])
  with_nan <- grid[1:70, ]
  with_nan[c(4, 40), 1] <- NaN
  cases <- list(
    list(x = grid, start = 0L, count = 150L, k = c(32L, 33L, 64L, 65L, 100L, 149L)),
    # blocks whose tiles of 32 rows start and end inside the block
    list(x = grid, start = 5L, count = 70L, k = c(33L, 97L)),
    list(x = grid, start = 149L, count = 1L, k = c(40L, 149L)),
    list(x = twins, start = 30L, count = 64L, k = c(33L, 119L)),
    # NaN distances fill whole rounds, ordered by row
    list(x = with_nan, start = 0L, count = 70L, k = c(35L, 69L))
  )
  for (case in cases) {
    h <- tensor(case$x)
    norms <- row_norms(h)
    exact <- euclidean_reference(case$x)
    for (k in case$k) {
      got <- knn_block(h, norms, case$start, case$count, k)
      expected <- knn_reference(exact, case$start, case$count, k)
      label <- sprintf("n = %d, start = %d, count = %d, k = %d", nrow(case$x), case$start, case$count, k)
      expect_identical(got$index, as.vector(expected$index), label = label)
      expect_identical(got$distance, as.vector(expected$distance), label = label)
    }
  }
})

test_that("blocks of more candidates than a tile reads at once keep the stable order", {
  # 1,500 candidates on a small integer grid: ties everywhere, and the tile reads them in
  # more than one chunk of columns.
  set.seed(37)
  n <- 1500L
  x <- matrix(sample(0:4, n * 2, replace = TRUE), n, 2)
  h <- tensor(x)
  norms <- row_norms(h)
  start <- 1020L
  count <- 45L
  rows <- start + seq_len(count)
  block <- t(vapply(rows, function(i) sqrt(colSums((t(x) - x[i, ])^2)), numeric(n)))
  for (k in c(7L, 32L, 70L)) {
    got <- knn_block(h, norms, start, count, k)
    expected <- stable_topk_reference(block, rows, k)
    expect_identical(got$index, as.vector(expected$index), label = paste("k =", k))
    expect_identical(got$distance, as.vector(expected$distance), label = paste("k =", k))
  }
})

test_that("both selection kernels agree with the CPU stable top-k on the same distance block", {
  set.seed(32)
  n <- 260
  x <- matrix(round(rnorm(n * 3), 1), n, 3)
  h <- tensor(x)
  norms <- row_norms(h)
  start <- 40L
  count <- 50L
  block <- matrix(distance_block(h, h, norms, start, count, "euclidean", TRUE), count, n)
  for (metric in c("euclidean", "cosine")) {
    if (metric == "cosine") block <- matrix(distance_block(h, h, norms, start, count, "cosine", TRUE), count, n)
    for (k in c(5L, 32L, 33L, 100L)) {
      cpu <- cpu_topk(block, start + seq_len(count), k)
      dev <- knn_block(h, norms, start, count, k, metric)
      expect_identical(dev$index, as.vector(cpu$index), label = paste(metric, k))
      expect_identical(dev$distance, as.vector(cpu$distance), label = paste(metric, k))
    }
  }
})

test_that("kNN values agree with dist() to 1e-10 and cosine neighbours with the definition", {
  set.seed(33)
  x <- matrix(rnorm(120 * 5), 120, 5)
  h <- tensor(x)
  norms <- row_norms(h)
  d <- as.matrix(dist(x))
  for (k in c(10L, 40L)) {
    got <- knn_block(h, norms, 17L, 60L, k)
    expected <- knn_reference(d, 17L, 60L, k)
    expect_identical(got$index, as.vector(expected$index))
    expect_equal(got$distance, as.vector(expected$distance), tolerance = 1e-10)
  }
  cosine <- knn_block(h, "unused", 0L, 120L, 9L, "cosine")
  expected <- knn_reference(cosine_reference(x), 0L, 120L, 9L)
  expect_identical(cosine$index, as.vector(expected$index))
  expect_equal(cosine$distance, as.vector(expected$distance), tolerance = 1e-10)
})

test_that("uneven blocks give the same neighbours as one block", {
  set.seed(34)
  x <- matrix(rnorm(90 * 4), 90, 4)
  h <- tensor(x)
  norms <- row_norms(h)
  for (k in c(6L, 45L)) {
    whole <- knn_block(h, norms, 0L, 90L, k)
    starts <- c(0L, 13L, 50L, 89L)
    counts <- c(13L, 37L, 39L, 1L)
    parts <- Map(function(s, n) knn_block(h, norms, s, n, k), starts, counts)
    stitched <- do.call(rbind, Map(function(p, n) matrix(p$index, n, k), parts, counts))
    expect_identical(stitched, matrix(whole$index, 90, k))
    stitched_d <- do.call(rbind, Map(function(p, n) matrix(p$distance, n, k), parts, counts))
    expect_identical(stitched_d, matrix(whole$distance, 90, k))
  }
})

test_that("a row is never its own neighbour, an identical row is, and NaN distances come last", {
  x <- rbind(c(0, 0), c(5, 5), c(0, 0), c(1, 0), c(NaN, 1), c(2, 0))
  h <- tensor(x)
  norms <- row_norms(h)
  for (k in c(5L, 3L)) {
    got <- knn_block(h, norms, 0L, 6L, k)
    index <- matrix(got$index, 6, k)
    # row 1's twin (row 3) is at distance 0 and comes first; row 1 itself never appears
    expect_identical(index[1, 1:3], c(3L, 4L, 6L)[1:min(k, 3)])
    expect_false(any(index[cbind(1:6, 1)] == 1:6))
    for (i in 1:6) expect_false(i %in% index[i, ])
    if (k == 5L) {
      # every numeric row puts the NaN row last; the NaN row lists the others by row number
      expect_identical(index[c(1:4, 6), 5], rep(5L, 5))
      expect_identical(index[5, ], c(1L, 2L, 3L, 4L, 6L))
      expect_true(all(is.nan(matrix(got$distance, 6, k)[5, ])))
    }
  }
  # the general kernel, through a larger matrix with the same NaN row
  big <- rbind(x, matrix(rep(c(9, 9), each = 40), 40, 2))
  hb <- tensor(big)
  got <- knn_block(hb, row_norms(hb), 0L, 46L, 45L)
  index <- matrix(got$index, 46, 45)
  expect_identical(index[5, ], setdiff(1:46, 5))
  expect_identical(unname(index[1, 45]), 5L)
})

test_that("a 128-thread block serves 32 query rows: lists of k up to 32, then rounds of 32 in the general kernel", {
  set.seed(35)
  x <- matrix(rnorm(70 * 2), 70, 2)
  h <- tensor(x)
  norms <- row_norms(h)
  cases <- list(list(k = 1L, count = 33L, grid = 2L, shared = 1536L),
                list(k = 32L, count = 32L, grid = 1L, shared = 49152L),
                list(k = 33L, count = 65L, grid = 3L, shared = 49152L))
  for (case in cases) {
    kernel <- if (case$k <= 32) "quillmere_topk_stable_f64" else "quillmere_topk_stable_general_f64"
    before <- qsim_launches(kernel)
    knn_block(h, norms, 3L, case$count, case$k)
    expect_identical(qsim_launches(kernel), before + 1L)
    expect_identical(qsim_last_launch(), list(grid = c(case$grid, 1L, 1L), block = c(128L, 1L, 1L),
                                              shared = case$shared))
  }
  # k = 350 of 600 candidates leaves no room for split lists beside the results, so the
  # general kernel serves the 513 rows
  many <- tensor(matrix(rnorm(600 * 2), 600, 2))
  general <- qsim_launches("quillmere_topk_stable_general_f64")
  knn_block(many, row_norms(many), 0L, 513L, 350L)
  expect_identical(qsim_launches("quillmere_topk_stable_general_f64"), general + 1L)
  expect_identical(qsim_last_launch()$grid, c(17L, 1L, 1L))
})

test_that("kNN blocks check their arguments in order and return plain vectors", {
  h <- tensor(matrix(rnorm(20), 10, 2))
  norms <- row_norms(h)
  out <- knn_block(h, norms, 2L, 3L, 9L)
  expect_named(out, c("index", "distance"))
  expect_null(dim(out$index))
  expect_length(out$index, 27)
  expect_type(out$index, "integer")
  expect_length(out$distance, 27)
  f32 <- tensor(matrix(1:4, 2), "float32")
  vec <- upload(c(1, 2, 3))
  nine <- upload(1:9 + 0)
  int_norms <- upload(1:10, "integer")
  range_msg <- "Native CUDA kNN block parameters are out of range."
  cases <- list(
    list(quote(knn_block(f32, norms, 0, 1, 1)), "Native CUDA kNN requires one float64 reference matrix."),
    list(quote(knn_block(vec, norms, 0, 1, 1)), "Native CUDA kNN requires one float64 reference matrix."),
    list(quote(knn_block(list(), norms, 0, 1, 1)), "Expected a live quillmere native external pointer."),
    list(quote(knn_block(h, norms, 0, 1, 10)), range_msg),
    list(quote(knn_block(h, norms, 0, 0, 1)), range_msg),
    list(quote(knn_block(h, norms, -1, 1, 1)), range_msg),
    list(quote(knn_block(h, norms, 5, 6, 1)), range_msg),
    list(quote(knn_block(h, norms, NA, 1, 1)), range_msg),
    list(quote(knn_block(h, norms, 0, NA, 1)), range_msg),
    list(quote(knn_block(h, norms, 0, 1, NA)), range_msg),
    list(quote(knn_block(h, norms, 0, 1, 0)), range_msg),
    list(quote(knn_block(h, "x", 0, 1, 1)), "Expected a live quillmere native external pointer."),
    list(quote(knn_block(h, nine, 0, 1, 1)), "Native CUDA kNN reference norms are invalid."),
    list(quote(knn_block(h, int_norms, 0, 1, 1)), "Native CUDA kNN reference norms are invalid."),
    list(quote(knn_block(h, "x", 0, 1, 1, "Cosine")), "Expected a live quillmere native external pointer.")
  )
  for (case in cases) expect_clean_failure(eval(case[[1]]), case[[2]])
  expect_length(knn_block(h, "x", 0L, 10L, 9L, "cosine")$index, 90)
})

test_that("long candidate rows split across blocks give the stable top-k, across ties, NaN, twins and rounds", {
  # 2,600 candidates: each tile's candidates are split over ten blocks, each keeping only
  # those not after its row's sampled threshold. Integer grids tie everywhere, also across
  # slices; NaN rows (one a query row) put NaN distances in several slices; twins are at
  # distance 0. Rounds hold 128 neighbours, so k = 129 takes two.
  set.seed(38)
  n <- 2600L
  grid <- matrix(sample(0:3, n * 2, replace = TRUE), n, 2)
  grid[c(2, 700, 1040, 1900, n - 1), 1] <- NaN
  twins <- grid
  twins[1301:n, ] <- twins[1:1300, ]
  normal <- matrix(rnorm(n * 3), n, 3)
  cases <- list(
    list(x = grid, start = 1030L, count = 45L, metric = "euclidean", k = c(1L, 10L, 32L, 33L, 50L, 129L)),
    list(x = twins, start = 1290L, count = 33L, metric = "euclidean", k = c(10L, 50L)),
    list(x = normal, start = 7L, count = 70L, metric = "cosine", k = c(1L, 10L, 33L, 50L)),
    # k near n - 1: the results leave no room for the splits' lists, so one kernel selects
    list(x = grid, start = 0L, count = 40L, metric = "euclidean", k = 2000L)
  )
  single <- function() qsim_launches("quillmere_topk_stable_f64") + qsim_launches("quillmere_topk_stable_general_f64")
  for (case in cases) {
    h <- tensor(case$x)
    norms <- row_norms(h)
    rows <- case$start + seq_len(case$count)
    block <- matrix(distance_block(h, h, norms, case$start, case$count, case$metric, TRUE), case$count, n)
    for (k in case$k) {
      splits <- qsim_launches("quillmere_topk_split_f64")
      singles <- single()
      got <- knn_block(h, norms, case$start, case$count, k, case$metric)
      expected <- stable_topk_reference(block, rows, k)
      label <- sprintf("%s, start = %d, k = %d", case$metric, case$start, k)
      expect_identical(got$index, as.vector(expected$index), label = label)
      expect_identical(got$distance, as.vector(expected$distance), label = label)
      split_path <- k < 2000L
      expect_identical(qsim_launches("quillmere_topk_split_f64") - splits,
                       if (split_path) as.integer(ceiling(k / 128)) else 0L, label = label)
      expect_identical(single() - singles, if (split_path) 0L else 1L, label = label)
    }
  }
})

test_that("the split selection keeps the routine's peak memory where the distance computation puts it", {
  # The Gram matrix and the distances live together inside the distance computation; the
  # splits' lists and thresholds afterwards fit in the distance block's size less the
  # results. k = 1400 leaves room for only two splits, k = 1600 for none.
  set.seed(39)
  n <- 2600L
  d <- 2L
  count <- 45L
  h <- tensor(matrix(rnorm(n * d), n, d))
  norms <- row_norms(h)
  for (metric in c("euclidean", "cosine")) {
    for (k in c(10L, 129L, 1400L, 1600L)) {
      splits <- qsim_launches("quillmere_topk_split_f64")
      start <- library_bytes()
      qsim_clear_launch_profile()
      native("C_quillmere_cuda_memory_tracker", TRUE)
      knn_block(h, norms, 100L, count, k, metric)
      peak <- native("C_quillmere_cuda_memory_tracker", FALSE)$peak - start
      # the gathered query rows, their squared norms (Euclidean), the Gram matrix and the distances
      expected <- count * d * 8 + (metric == "euclidean") * count * 8 + 2 * count * n * 8
      label <- sprintf("%s, k = %d", metric, k)
      expect_identical(peak, expected, label = label)
      expect_identical(qsim_launches("quillmere_topk_split_f64") > splits, k < 1600L, label = label)
      # the last round's scan keeps lists of 1400 - 10 * 128 = 120 entries of 12 bytes for
      # its 32 rows; its merge, 16 rows a block, a 16-byte head and a 12-byte second entry
      # for each of 2 splits
      if (k == 1400L) {
        launches <- qsim_launch_profile()
        last <- function(kernel) utils::tail(launches$shared[launches$kernel == kernel], 1)
        expect_identical(last("quillmere_topk_split_f64"), 32L * 12L * 120L, label = label)
        expect_identical(last("quillmere_topk_merge_f64"), 16L * 28L * 2L, label = label)
      }
    }
  }
})
