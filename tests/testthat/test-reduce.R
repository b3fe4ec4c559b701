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

# Shapes chosen so that every way the work is shared out runs: warps over a contiguous
# reduced run or threads over kept outputs, one unit per output or several with a finishing
# pass, and walks over up to four reduced runs with carries between them.
reduce_shape_cases <- list(
  list(dims = 100, reduce = 1),                          # whole, one warp
  list(dims = 300000, reduce = 1, parts = TRUE),         # whole, many warps and a finish
  list(dims = c(200, 50), reduce = 1),                   # colSums, a warp per column
  list(dims = c(5000, 3), reduce = 1, parts = TRUE),     # colSums, few long columns
  list(dims = c(64, 4500), reduce = 1, parts = FALSE),   # more columns than warps: several per warp
  list(dims = c(3000, 10), reduce = 2),                  # rowSums, a thread per row
  list(dims = c(50, 200), reduce = 2, parts = TRUE),     # rowSums, few rows cut in chunks
  list(dims = c(40, 3000), reduce = 2, parts = TRUE),    # rowSums: a group of threads adds each row's parts
  list(dims = 2100000, reduce = 1, parts = TRUE),        # whole: ~1,024 parts, a tree over the last block
  list(dims = c(3, 400, 5), reduce = 2, parts = TRUE),   # a middle dimension
  list(dims = c(4, 3, 500), reduce = c(1, 3), parts = TRUE),   # a short leading run
  list(dims = c(100, 3, 300), reduce = c(1, 3), parts = TRUE), # warp steps carrying over runs
  list(dims = c(5, 2, 70, 3), reduce = c(2, 4)),
  list(dims = c(70, 2, 3, 40), reduce = c(1, 3)),
  list(dims = c(70, 2, 5, 2, 4, 1, 3, 2), reduce = c(1, 3, 5, 7), parts = TRUE),  # merged over extent 1
  list(dims = c(3, 2, 4, 2, 3, 2, 2, 3), reduce = c(1, 3, 5, 7)),
  list(dims = c(2, 3, 4, 5), reduce = 1:4, parts = FALSE),
  list(dims = c(6, 1, 7), reduce = c(2, 3)),
  list(dims = c(1, 1), reduce = 1:2)
)

# Outputs cut into parts zero a count of finished blocks first.
finish_launches <- function() qsim_launches("quillmere_fill_i32")

test_that("sums and means over every kind of dimension pattern match base R", {
  for (case in reduce_shape_cases) {
    x <- array(rnorm(prod(case$dims)), case$dims)
    keep <- setdiff(seq_along(case$dims), case$reduce)
    expect_sum <- if (length(keep)) apply(x, keep, sum) else sum(x)
    h <- tensor(x)
    before <- finish_launches()
    out <- reduce(h, case$reduce)
    if (!is.null(case$parts)) expect_identical(finish_launches() > before, case$parts, info = deparse(case$dims))
    expect_identical(out$shape, if (length(keep)) as.integer(case$dims[keep]) else 1L)
    expect_equal(as.vector(fetch(out$storage)), as.vector(expect_sum), tolerance = 1e-12, info = deparse(case$dims))
    means <- fetch(reduce(h, case$reduce, method = "mean")$storage)
    expect_equal(as.vector(means), as.vector(expect_sum) / (length(x) / length(expect_sum)), tolerance = 1e-12)

    f <- as_float32(x)
    f_sum <- if (length(keep)) apply(f, keep, sum) else sum(f)
    expect_equal(as.vector(fetch(reduce(tensor(x, "float32"), case$reduce)$storage)), as.vector(f_sum),
                 tolerance = 1e-6, info = deparse(case$dims))

    i <- array(sample(-1000:1000, length(x), replace = TRUE), case$dims)
    i_sum <- if (length(keep)) apply(i, keep, sum) else sum(i)
    hi <- tensor(i, "integer")
    expect_identical(fetch(reduce(hi, case$reduce)$storage), as.vector(i_sum))
    i_mean <- if (length(keep)) apply(i, keep, mean) else mean(i)
    expect_identical(fetch(reduce(hi, case$reduce, method = "mean")$storage), as.integer(as.vector(i_mean)))
  }
})

test_that("a missing value gives the bits of the first one in index order, across lanes and parts", {
  n <- 300000
  for (pair in list(c(10, 250000), c(40, 33), c(5000, 4999), c(70000, 3))) {
    x <- rnorm(n)
    x[pair[1]] <- NaN
    x[pair[2]] <- NA
    got <- fetch(reduce(upload(x), 1L)$storage)
    expect_identical(is.nan(got), pair[1] < pair[2], info = deparse(pair))
    expect_identical(is.na(got), TRUE)
  }
  # per column (warps) and per row (threads in chunks)
  m <- matrix(rnorm(5000 * 3), 5000, 3)
  m[4000, 1] <- NA; m[4100, 1] <- NaN
  m[30, 2] <- NaN; m[4999, 2] <- NA
  expect_identical(is.nan(fetch(reduce(tensor(m), 1L)$storage)), c(FALSE, TRUE, FALSE))
  expect_identical(is.na(fetch(reduce(tensor(m), 1L)$storage)), c(TRUE, TRUE, FALSE))
  r <- t(m)
  expect_identical(is.nan(fetch(reduce(tensor(r), 2L)$storage)), c(FALSE, TRUE, FALSE))
  expect_identical(is.na(fetch(reduce(tensor(r), 2L, method = "mean")$storage)), c(TRUE, TRUE, FALSE))
  f <- fetch(reduce(tensor(r, "float32"), 2L)$storage)
  expect_identical(is.na(f), c(TRUE, TRUE, FALSE))
})

test_that("integer sums over many parts stay exact, overflow to NA and means truncate toward zero", {
  big <- rep(c(2000000000L, -2000000000L), 150000)
  expect_identical(fetch(reduce(upload(big, "integer"), 1L)$storage), 0L)
  expect_identical(fetch(reduce(upload(rep(10000L, 300000), "integer"), 1L)$storage), NA_integer_)
  expect_identical(fetch(reduce(upload(c(rep(7L, 299999), -.Machine$integer.max), "integer"), 1L)$storage),
                   sum(c(rep(7L, 299999), -.Machine$integer.max)))
  m <- matrix(sample(-5:5, 3 * 4001, replace = TRUE), 3, 4001)
  m[3, 2500] <- NA
  rows <- tensor(m, "integer")
  expect_identical(fetch(reduce(rows, 2L, method = "mean")$storage), as.integer(rowMeans(m)))
  expect_identical(fetch(reduce(rows, 2L)$storage), rowSums(m) |> as.integer())
  cols <- tensor(t(m), "integer")
  expect_identical(fetch(reduce(cols, 1L, method = "mean")$storage), as.integer(colMeans(t(m))))
})

test_that("a failing partials allocation or launch leaves nothing behind", {
  x <- upload(rnorm(300000))
  oom <- "cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
  expect_clean_failure({ qsim_fail_alloc(1L, 2L); reduce(x, 1L) }, oom)
  failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
  expect_clean_failure({ qsim_fail_launch(0L, 719L); reduce(x, 1L) }, paste0("quillmere_fill_i32: ", failed))
  expect_clean_failure({ qsim_fail_launch(1L, 719L); reduce(x, 1L) }, paste0("quillmere_reduce_f64: ", failed))
  rows <- tensor(matrix(1:(3 * 4001), 3), "integer")
  expect_clean_failure({ qsim_fail_alloc(1L, 2L); reduce(rows, 2L) }, oom)
})
