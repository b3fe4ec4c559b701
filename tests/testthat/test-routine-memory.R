# Device memory of the data-science routines: the most each holds beside its input and its
# result, against the workspace its documentation gives, and nothing left behind but the
# result when it returns, without waiting for R's garbage collector.

# Runs `expr` from a collected start with the peak reset: the bytes held at the peak and
# right after the call (no collection), relative to the start, and the value.
memory_of <- function(expr) {
  expr <- substitute(expr)
  start <- library_bytes()
  native("C_quillmere_cuda_memory_tracker", TRUE)
  value <- eval(expr, parent.frame())
  counters <- native("C_quillmere_cuda_memory_tracker", FALSE)
  list(peak = counters$peak - start, held = counters$current - start, value = value)
}

# Checks one measured call: its peak and the bytes its result holds.
expect_memory <- function(measured, peak, held, label) {
  expect_identical(measured$peak, peak, label = paste(label, "peak"))
  expect_identical(measured$held, held, label = paste(label, "held after the call"))
}

test_that("PCA holds two matrices of the input's size, k^2 values and the SVD workspace, and keeps only the scores", {
  set.seed(71)
  for (shape in list(c(300L, 40L), c(40L, 300L), c(7L, 7L), c(2L, 5L))) {
    n <- shape[1]
    p <- shape[2]
    k <- min(n, p)
    m <- matrix(rnorm(n * p), n, p)
    x <- qm_tensor(m)
    before <- device_memory_state()
    for (case in list(list(rank = NULL, scale = FALSE, input = x), list(rank = 2L, scale = TRUE, input = x),
                      list(rank = NULL, scale = FALSE, input = m))) {
      label <- sprintf("%d x %d, rank %s, scale %s, %s", n, p, format(case$rank), case$scale, class(case$input)[1])
      got <- memory_of(qm_prcomp(case$input, rank. = case$rank, scale. = case$scale))
      q <- min(c(case$rank, p, n - 1L))
      uploaded <- if (is.matrix(case$input)) 8 * n * p else 0
      lwork <- qsim_last_gesvd_workspace()
      # the overwritten standardised matrix and the left vectors, the right ones twice (as
      # gesvd gives them and transposed), centres, scales, values and gesvd's workspace
      # (rwork and a 4-byte info word with it)
      expect_memory(got, uploaded + 8 * (2 * n * p + k^2 + 2 * p + k + max(k, 2) - 1 + lwork) + 4, 8 * n * q, label)
      # as documented: 2np + k^2 + 2p + 2k + 1 doubles and the SVD workspace
      expect_lte(got$peak, uploaded + 8 * (2 * n * p + k^2 + 2 * p + 2 * k + 1 + lwork), label = label)
      expect_identical(dim(got$value$device_scores), c(n, q), label = label)
      expect_identical(as.matrix(got$value$device_scores), unname(got$value$x), label = label)
      rm(got)
      expect_memory_back(before, label = label)
    }
  }
})

test_that("distances hold only the row norms beside the result", {
  set.seed(72)
  xm <- matrix(rnorm(300 * 7), 300)
  ym <- matrix(rnorm(120 * 7), 120)
  x <- qm_tensor(xm)
  y <- qm_tensor(ym)
  before <- device_memory_state()
  for (metric in c("euclidean", "cosine")) {
    norms <- metric == "euclidean"
    expect_memory(memory_of(qm_dist(x, metric = metric)), 8 * (300^2 + norms * 600), 8 * 300^2, paste(metric, "self"))
    expect_memory(memory_of(qm_dist(x, y, metric)), 8 * (300 * 120 + norms * 420), 8 * 300 * 120, paste(metric, "x, y"))
    # R matrices are uploaded for the call and freed with it
    got <- memory_of(qm_dist(xm, ym, metric))
    expect_memory(got, 8 * (420 * 7 + 300 * 120 + norms * 420), 8 * 300 * 120, paste(metric, "R matrices"))
    expect_equal(as.matrix(got$value), as.matrix(qm_dist(x, y, metric)), tolerance = 0, label = metric)
    rm(got)
    expect_memory_back(before, label = metric)
  }
})

test_that("kNN holds the row norms and, per block, its rows, their norms and two blocks of distances", {
  set.seed(73)
  n <- 300L
  d <- 7L
  xm <- matrix(rnorm(n * d), n, d)
  x <- qm_tensor(xm)
  before <- device_memory_state()
  for (metric in c("euclidean", "cosine")) for (b in c(n, 70L)) {
    label <- sprintf("%s, blocks of %d rows", metric, b)
    got <- memory_of(qm_knn(x, 5L, metric = metric, block_rows = b, progress = FALSE))
    # a block of all rows is x itself
    block <- (b < n) * b * d + (metric == "euclidean") * b + 2 * b * n
    expect_memory(got, 8 * (n + block), 0, label)
    got <- memory_of(qm_knn(xm, 5L, metric = metric, block_rows = b, progress = FALSE))
    expect_memory(got, 8 * (n * d + n + block), 0, paste(label, "R matrix"))
  }
  expect_memory_back(before)
})

test_that("k-means holds the larger of its total sum of squares' two matrices and its fit's buffers", {
  set.seed(74)
  before <- device_memory_state()
  cases <- list(sum_of_squares = c(n = 2000, d = 10, k = 3, b = 2000), fit = c(n = 2000, d = 3, k = 200, b = 500),
                fit_whole = c(n = 3000, d = 3, k = 40, b = 3000))
  for (name in names(cases)) {
    v <- as.list(cases[[name]])
    xm <- matrix(rnorm(v$n * v$d), v$n, v$d)
    x <- qm_tensor(xm)
    # the deviations from the column means and their squares, beside the means
    sum_of_squares <- 8 * (v$d + 2 * v$n * v$d)
    # centres (given, their copy, sums, movement), counts, assignments, minimum distances,
    # and in an assignment pass the centres' norms and a block's rows (unless it is all of
    # x), their norms and distances (over their Gram matrix)
    fit <- 32 * v$k * v$d + 12 * v$k + 12 * v$n + 8 * v$b * ((v$b < v$n) * v$d + 1 + v$k)
    got <- memory_of(suppressWarnings(qm_kmeans(x, xm[seq_len(v$k), ], iter.max = 3L, block_rows = v$b)))
    expect_memory(got, max(sum_of_squares, fit), 0, name)
    expect_identical(got$peak, if (name == "sum_of_squares") sum_of_squares else fit, label = name)
    if (name == "sum_of_squares") {
      # seeded by k-means++, whose rows and distances are freed as it goes
      got <- memory_of(suppressWarnings(qm_kmeans(x, v$k, iter.max = 3L, block_rows = v$b)))
      expect_memory(got, sum_of_squares, 0, paste(name, "k-means++"))
    }
    rm(x)
    expect_memory_back(before, label = name)
  }
})

test_that("scale() and sweep() leave only their result", {
  set.seed(75)
  n <- 50L
  p <- 6L
  m <- matrix(rnorm(n * p), n, p)
  x <- qm_tensor(m)
  x32 <- qm_tensor(m, "float32")
  v <- qm_tensor(m[, 1])
  short <- qm_tensor(1:3 + 0)
  before <- device_memory_state()
  # the result, and the centres and scales on the way
  expect_memory(memory_of(scale(x)), 8 * (n * p + 2 * p), 8 * n * p, "scale")
  expect_memory(memory_of(scale(v)), 8 * (n + 2), 8 * n, "scale of a vector")
  # a float64 copy of the input and the float64 result, then the float32 result
  expect_memory(memory_of(scale(x32)), 20 * n * p, 4 * n * p, "float32 scale")
  # the statistics uploaded and spread over the matrix, then the result
  expect_memory(memory_of(sweep(x, 2, colMeans(m))), 8 * (p + 2 * n * p), 8 * n * p, "sweep over columns")
  expect_memory(memory_of(sweep(x, 1, m[, 2], "/")), 8 * (n + 2 * n * p), 8 * n * p, "sweep over rows")
  # tensor statistics recycled to the columns first
  expect_memory(memory_of(sweep(x, 2, short)), 8 * (p + 2 * n * p), 8 * n * p, "recycled tensor statistics")
  expect_memory_back(before)
})

test_that("a matrix product frees the uploads, casts and reshaped views of its operands", {
  set.seed(76)
  x <- qm_tensor(matrix(rnorm(60 * 8), 60, 8))
  xi <- qm_tensor(matrix(1:32, 8, 4))
  v <- qm_tensor(rnorm(8))
  m <- matrix(rnorm(8 * 5), 8, 5)
  before <- device_memory_state()
  expect_memory(memory_of(x %*% m), 8 * (8 * 5 + 60 * 5), 8 * 60 * 5, "R matrix operand")
  expect_memory(memory_of(x %*% xi), 8 * (8 * 4 + 60 * 4), 8 * 60 * 4, "integer operand")
  expect_memory(memory_of(x %*% v), 8 * 60, 8 * 60, "vector operand")
  expect_memory(memory_of(v %*% v), 8, 8, "inner product")
  # TF32 takes float32 copies of x and of the uploaded m
  expect_memory(memory_of(with_tf32_override(NA, qm_matmul_tf32(x, m))),
                4 * 60 * 8 + 8 * 8 * 5 + 4 * 8 * 5 + 4 * 60 * 5, 4 * 60 * 5, "TF32 product")
  expect_memory_back(before)
})
