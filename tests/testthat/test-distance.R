distance <- function(x, y, metric = "euclidean", self = FALSE) native("C_quillmere_cuda_distance", x, y, metric, self)

test_that("euclidean distances match dist() and cosine distances the definition", {
  set.seed(21)
  x <- matrix(rnorm(37 * 6), 37, 6)
  y <- matrix(rnorm(23 * 6), 23, 6)
  hx <- tensor(x)
  hy <- tensor(y)
  full <- distance(hx, hy)
  expect_identical(shape_of(full), c(37L, 23L))
  expect_equal(fetch(full, c(37, 23)), euclidean_reference(x, y), tolerance = 1e-10)
  expect_equal(fetch(distance(hx, hx, "euclidean", TRUE), c(37, 37)), as.matrix(dist(x)), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_equal(fetch(distance(hx, hy, "cosine"), c(37, 23)), cosine_reference(x, y), tolerance = 1e-10)
})

test_that("the small worked cases come out exactly", {
  m <- tensor(rbind(c(0, 0), c(3, 4)))
  expect_identical(fetch(distance(m, m)), c(0, 5, 5, 0))
  a <- tensor(rbind(c(1, 0)))
  b <- tensor(rbind(c(1, 0), c(0, 2), c(-3, 0)))
  expect_identical(fetch(distance(a, b, "cosine")), c(0, 1, 2))
  # entry (row 2 of x, row 4 of y) of a 3 x 5 result is value 2 + 4 * 3 (0-based)
  x <- matrix(0, 3, 1)
  x[3, 1] <- 1
  y <- matrix(c(0, 0, 0, 0, 7), 5, 1)
  expect_identical(which(fetch(distance(tensor(x), tensor(y))) == 6) - 1L, 14L)
})

test_that("the self flag gives exact zeros on the diagonal; zero rows under cosine are 1, not NaN", {
  # Rows far from the origin: the Gram expansion of a row against itself leaves rounding
  # residue that the self flag must not let through.
  set.seed(22)
  x <- matrix(rnorm(20 * 3, mean = 1e4), 20, 3)
  h <- tensor(x)
  d_self <- fetch(distance(h, h, "euclidean", TRUE), c(20, 20))
  expect_identical(diag(d_self), rep(0, 20))
  expect_false(anyNA(fetch(distance(h, h, "euclidean", FALSE))))
  expect_true(all(fetch(distance(h, h, "euclidean", FALSE)) >= 0))

  z <- rbind(c(0, 0), c(1, 1), c(-2, 5))
  hz <- tensor(z)
  expect_identical(fetch(distance(hz, hz, "cosine", FALSE), c(3, 3))[1, ], c(1, 1, 1))
  cos_self <- fetch(distance(hz, hz, "cosine", TRUE), c(3, 3))
  expect_identical(diag(cos_self), c(0, 0, 0))
  expect_equal(cos_self[2, 3], cosine_reference(z)[2, 3], tolerance = 1e-12)
})

test_that("only the exact string cosine selects the cosine metric in the full distance", {
  x <- rbind(c(1, 0), c(0, 2))
  h <- tensor(x)
  euclid <- fetch(distance(h, h, "euclidean"))
  for (metric in list("COSINE", "manhattan", NA_character_, c("euclidean", "cosine"), 1, character())) {
    expect_identical(fetch(distance(h, h, metric)), euclid, label = paste(deparse(metric), collapse = ""))
  }
  expect_identical(fetch(distance(h, h, c("cosine", "euclidean"))), c(0, 1, 1, 0))
  # NA self counts as FALSE
  expect_identical(fetch(distance(h, h, "euclidean", NA)), euclid)
})

test_that("distance blocks of any split give the full matrix; the whole block copies nothing", {
  set.seed(23)
  x <- matrix(rnorm(29 * 4), 29, 4)
  ref <- matrix(rnorm(17 * 4), 17, 4)
  hx <- tensor(x)
  href <- tensor(ref)
  norms <- row_norms(href)
  for (metric in c("euclidean", "cosine")) {
    reference <- if (metric == "euclidean") euclidean_reference(x, ref) else cosine_reference(x, ref)
    starts <- c(0L, 11L, 22L)
    counts <- c(11L, 11L, 7L)
    pieces <- Map(function(s, n) matrix(distance_block(hx, href, norms, s, n, metric), n, 17), starts, counts)
    expect_equal(do.call(rbind, pieces), reference, tolerance = 1e-10)
    whole <- distance_block(hx, href, norms, 0L, 29L, metric)
    expect_null(dim(whole))
    expect_equal(whole, as.vector(reference), tolerance = 1e-10)
  }
  gathers <- qsim_launches("quillmere_gather_rows_f64")
  distance_block(hx, href, norms, 0L, 29L)
  expect_identical(qsim_launches("quillmere_gather_rows_f64"), gathers)
  distance_block(hx, href, norms, 28L, 1L)
  expect_identical(qsim_launches("quillmere_gather_rows_f64"), gathers + 1L)

  # self blocks: block row i is reference row start + i, whose distance is exactly 0
  hs <- tensor(x)
  s_norms <- row_norms(hs)
  block <- matrix(distance_block(hs, hs, s_norms, 5L, 4L, "euclidean", TRUE), 4, 29)
  expect_identical(block[cbind(1:4, 6:9)], rep(0, 4))
  expect_equal(block, as.matrix(dist(x))[6:9, ], tolerance = 1e-10, ignore_attr = TRUE)
  # cosine needs no norms argument at all
  expect_length(distance_block(hx, href, "not a handle", 3L, 4L, "cosine"), 4 * 17)
})

test_that("distance routines check their arguments in order", {
  x10 <- tensor(matrix(rnorm(20), 10, 2))
  r9 <- tensor(matrix(rnorm(18), 9, 2))
  n10 <- row_norms(x10)
  n9 <- row_norms(r9)
  x3 <- tensor(matrix(rnorm(6), 3, 2))
  y53 <- tensor(matrix(rnorm(15), 5, 3))
  f32 <- tensor(matrix(1:4, 2), "float32")
  vec <- upload(c(1, 2))
  int_norms <- upload(1:10, "integer")
  bounds <- "Native CUDA distance block bounds are invalid."
  cases <- list(
    list(quote(distance(x3, y53)), "Native CUDA distance requires conformable float64 matrices."),
    list(quote(distance(f32, f32)), "Native CUDA distance requires conformable float64 matrices."),
    list(quote(distance(x3, vec)), "Native CUDA distance requires conformable float64 matrices."),
    list(quote(distance(x3, 5)), "Expected a live quillmere native external pointer."),
    list(quote(distance_block(x10, y53, n10, 0, 1)), "Native CUDA distance blocks require conformable float64 matrices."),
    list(quote(distance_block(x10, x10, n10, 10, 1)), bounds),
    list(quote(distance_block(x10, x10, n10, -1, 1)), bounds),
    list(quote(distance_block(x10, x10, n10, 0, 0)), bounds),
    list(quote(distance_block(x10, x10, n10, 0, 11)), bounds),
    list(quote(distance_block(x10, x10, n10, NA, 1)), bounds),
    list(quote(distance_block(x10, x10, n10, 0, 11, "nonsense", NA)), bounds),
    list(quote(distance_block(x10, x10, n10, 0, 1, c("euclidean", "cosine"))), "Native CUDA distance metric must be one string."),
    list(quote(distance_block(x10, x10, n10, 0, 1, 1)), "Native CUDA distance metric must be one string."),
    list(quote(distance_block(x10, x10, n10, 0, 1, NA_character_)), "Native CUDA distance metric must be one string."),
    list(quote(distance_block(x10, x10, n10, 0, 1, "Euclidean")), "Native CUDA distance metric is unsupported."),
    list(quote(distance_block(x10, x10, n10, 0, 1, "euclidean", NA)), "Native CUDA distance self flag must be TRUE or FALSE."),
    list(quote(distance_block(x10, r9, n9, 0, 1, "euclidean", TRUE)), "Native CUDA self-distance inputs must have equal rows."),
    list(quote(distance_block(x10, r9, "x", 0, 1)), "Expected a live quillmere native external pointer."),
    list(quote(distance_block(x10, x10, n9, 0, 1)), "Native CUDA distance reference norms are invalid."),
    list(quote(distance_block(x10, x10, int_norms, 0, 1)), "Native CUDA distance reference norms are invalid.")
  )
  for (case in cases) expect_clean_failure(eval(case[[1]]), case[[2]])
  # accepted edges: the last single row, and norms of the right count in any shape
  expect_length(distance_block(x10, x10, n10, 9, 1), 10)
  expect_length(distance_block(x10, r9, n9, 0, 10, "euclidean", FALSE), 90)
  expect_length(distance_block(x10, r9, native("C_quillmere_cuda_reshape", n9, c(3L, 3L)), 2, 4), 36)
})

test_that("distances across several tiles of rows and columns, with zero rows, match the definitions", {
  # 1100 rows span two tiles of rows with several rows per thread, 70 columns two tiles of
  # columns; zero rows sit at the tile edges.
  set.seed(95)
  x <- matrix(rnorm(1100 * 3), 1100, 3)
  y <- matrix(rnorm(70 * 3), 70, 3)
  x[c(1, 1024, 1025, 1100), ] <- 0
  y[c(1, 64, 65), ] <- 0
  hx <- tensor(x)
  hy <- tensor(y)
  cosine <- fetch(distance(hx, hy, "cosine"), c(1100, 70))
  expect_equal(cosine, cosine_reference(x, y), tolerance = 1e-12)
  expect_identical(cosine[1024, ], rep(1, 70))
  expect_identical(cosine[, 65], rep(1, 1100))
  expect_equal(fetch(distance(hx, hy, "euclidean"), c(1100, 70)), euclidean_reference(x, y), tolerance = 1e-10)
  # a row against itself is exactly 0 wherever it falls in a tile
  own <- fetch(distance(hy, hy, "cosine", TRUE), c(70, 70))
  expect_identical(diag(own), rep(0, 70))
  expect_equal(own[-c(1, 64, 65), -c(1, 64, 65)], cosine_reference(y)[-c(1, 64, 65), -c(1, 64, 65)] * (1 - diag(67)),
               tolerance = 1e-12)
})
