reduce <- function(h, dim, keepdim = FALSE, method = "sum") {
  native("C_quillmere_cuda_reduce", h, as.integer(dim), keepdim, method)
}

test_that("sums and means over dimensions match base R", {
  x <- array(rnorm(2 * 3 * 4), c(2, 3, 4))
  h <- tensor(x)
  cases <- list(
    list(dim = 1, keep = FALSE, shape = c(3L, 4L), expect = apply(x, c(2, 3), sum)),
    list(dim = 2, keep = FALSE, shape = c(2L, 4L), expect = apply(x, c(1, 3), sum)),
    list(dim = c(1, 3), keep = FALSE, shape = 3L, expect = apply(x, 2, sum)),
    list(dim = c(3, 1, 1), keep = TRUE, shape = c(1L, 3L, 1L), expect = array(apply(x, 2, sum), c(1, 3, 1))),
    list(dim = integer(), keep = FALSE, shape = 1L, expect = sum(x)),
    list(dim = integer(), keep = TRUE, shape = c(1L, 1L, 1L), expect = array(sum(x), c(1, 1, 1)))
  )
  for (case in cases) {
    out <- reduce(h, case$dim, case$keep)
    expect_identical(out$shape, case$shape)
    expect_equal(fetch(out$storage, out$shape), case$expect, tolerance = 1e-12)
    means <- reduce(h, case$dim, case$keep, "mean")
    expect_equal(fetch(means$storage, means$shape), case$expect / (length(x) / length(case$expect)), tolerance = 1e-12)
  }
  m <- matrix(c(1, NA, 3, 4, NaN, 6), 2, 3)
  hm <- tensor(m)
  expect_identical(fetch(reduce(hm, 1)$storage), colSums(m))
  expect_identical(is.na(fetch(reduce(hm, 2)$storage)), is.na(rowSums(m)))
  expect_equal(fetch(reduce(tensor(m, "float32"), 2, method = "mean")$storage), rowMeans(m), tolerance = 1e-6)
})

test_that("integer reductions stay integer: NA propagates, overflow is NA, means truncate", {
  m <- matrix(c(1L, 2L, NA, 4L, .Machine$integer.max, 1L, -7L, 2L), 2, 4)
  h <- tensor(m, "integer")
  expect_identical(fetch(reduce(h, 1)$storage), suppressWarnings(colSums(m) |> as.integer()))
  expect_identical(fetch(reduce(h, 1)$storage), c(3L, NA, NA, -5L))
  expect_identical(fetch(reduce(h, 1, method = "mean")$storage), c(1L, NA, 1073741824L, -2L))
  expect_identical(fetch(reduce(h, 1, method = "mean")$storage)[c(1, 3, 4)],
                   as.integer(colMeans(m))[c(1, 3, 4)])
})

test_that("reduction arguments are checked strictly and in order", {
  h <- tensor(matrix(1:6 + 0, 2, 3))
  nine <- upload(1:2 + 0, shape = c(2L, rep(1L, 8)))
  cases <- list(
    list(h = nine, dim = "x", keep = NA, method = 1, msg = "Native CUDA reductions support at most 8 dimensions."),
    list(h = h, dim = 1, keep = FALSE, method = "sum", msg = "`dim` must be an integer vector."),
    list(h = h, dim = 1L, keep = 1L, method = "sum", msg = "`keepdim` must be TRUE or FALSE."),
    list(h = h, dim = 1L, keep = NA, method = "sum", msg = "`keepdim` must be TRUE or FALSE."),
    list(h = h, dim = 1L, keep = FALSE, method = c("sum", "mean"), msg = "`method` must be one character string."),
    list(h = h, dim = 1L, keep = FALSE, method = "Sum", msg = "Native CUDA reduction method must be `sum` or `mean`."),
    list(h = h, dim = 0L, keep = FALSE, method = "sum", msg = "Native CUDA reduction dimension is out of range."),
    list(h = h, dim = 3L, keep = FALSE, method = "sum", msg = "Native CUDA reduction dimension is out of range."),
    list(h = h, dim = NA_integer_, keep = FALSE, method = "mean", msg = "Native CUDA reduction dimension is out of range.")
  )
  for (case in cases) {
    expect_clean_failure(native("C_quillmere_cuda_reduce", case$h, case$dim, case$keep, case$method), case$msg)
  }
})
