# The device sort and what is built on it: order, take, duplicated, %in% and tabulate, each
# against base R on values with R's missing values, signed zeros, infinities and ties, at sizes
# that cross the sort's tiles of 1,024 values and its 2,048-value scan tiles.

# Values drawn from a few ties and specials, and from many distinct ones.
order_values <- function(n, dtype) {
  if (dtype == "integer") {
    pool <- c(NA, -.Machine$integer.max, .Machine$integer.max, 0L, -1L, 1L, 7L)
    return(ifelse(runif(n) < 0.3, sample(pool, n, TRUE), sample(-1e6:1e6, n, TRUE)))
  }
  pool <- c(NA, NaN, Inf, -Inf, 0, -0, 1.5, -2, 1e-300, -1e300)
  ifelse(runif(n) < 0.3, sample(pool, n, TRUE), rnorm(n) * 10^sample(-5:5, n, TRUE))
}
# What base R sees of the values once they are a tensor of `dtype`.
as_stored <- function(x, dtype) if (dtype == "float32") as_float32(x) else x

test_that("order is base R's stable order in both directions for every dtype and size", {
  set.seed(11)
  for (dtype in c("float64", "float32", "integer")) {
    for (n in c(1, 2, 2049, 70000)) {
      x <- order_values(n, dtype)
      h <- upload(x, dtype)
      for (decreasing in c(FALSE, TRUE)) {
        o <- native("C_quillmere_cuda_order", h, decreasing)
        expected <- order(as_stored(x, dtype), decreasing = decreasing)
        info <- sprintf("%s, n = %d, decreasing = %s", dtype, n, decreasing)
        expect_identical(download(o), expected, info = info)
        # taken at its order, x is sorted
        expect_identical(download(native("C_quillmere_cuda_take", h, o)), as_stored(x, dtype)[expected], info = info)
      }
    }
  }
  # NA and NaN tie with each other, after every number, in input order both ways; -0 ties
  # with 0; a 2 x 3 matrix is ordered as its column-major values
  x <- c(NaN, NA, 1, -0, NA, 0, NaN, -Inf)
  for (decreasing in c(FALSE, TRUE)) {
    expect_identical(download(native("C_quillmere_cuda_order", upload(x), decreasing)), order(x, decreasing = decreasing))
  }
  expect_identical(download(native("C_quillmere_cuda_order", tensor(matrix(c(3L, 1L, 2L, 1L, 3L, 0L), 2), "integer"), FALSE)),
                   c(6L, 2L, 4L, 3L, 1L, 5L))
  # a view that starts inside a larger block
  view <- native("C_quillmere_cuda_gather", upload(c(9, 4, 8, 4, 1, 7)), 2:5, 4L)
  expect_identical(download(native("C_quillmere_cuda_order", view, TRUE)), c(2L, 1L, 3L, 4L))
})

test_that("take gives the missing value of the dtype at NA and out-of-range positions", {
  positions <- upload(c(3L, NA, 0L, 1L, 4L, -2L, 3L), "integer")
  for (dtype in c("float64", "float32", "integer")) {
    x <- c(-0.5, NA, 2.25)
    if (dtype == "integer") x <- c(-7L, NA, 9L)
    expected <- as_stored(x, dtype)[c(3, NA, NA, 1, NA, NA, 3)]
    expect_identical(download(native("C_quillmere_cuda_take", upload(x, dtype), positions)), expected, info = dtype)
  }
})

test_that("only digits that vary between keys cost a radix pass", {
  passes <- function(h, kernel) {
    qsim_reset()
    result <- download(native("C_quillmere_cuda_order", h, FALSE))
    list(result = result, passes = qsim_launches(kernel))
  }
  cases <- list(
    list(x = rep(2.5, 3000), dtype = "float64", kernel = "quillmere_order_rank_k64", passes = 0L),
    list(x = c(5L, 3L, 5L, 200L), dtype = "integer", kernel = "quillmere_order_rank_k32", passes = 1L),
    # small integers differ in their low byte, 2^20 steps in their third
    list(x = as.integer(c(3, 1, 2) * 2^20), dtype = "integer", kernel = "quillmere_order_rank_k32", passes = 1L),
    list(x = c(1, 2, 3, 2), dtype = "float64", kernel = "quillmere_order_rank_k64", passes = 2L),
    list(x = rnorm(3000), dtype = "float64", kernel = "quillmere_order_rank_k64", passes = 8L)
  )
  for (case in cases) {
    got <- passes(upload(case$x, case$dtype), case$kernel)
    expect_identical(got$result, order(case$x))
    expect_identical(got$passes, case$passes, info = paste(case$dtype, length(case$x)))
  }
})

test_that("duplicated and %in% keep NA apart from NaN and -0 with 0, as base R does", {
  x <- c(NA, NaN, -0, 0, 1, NA, NaN, 1, Inf, -Inf, Inf, NA_real_ * 2, -NaN)
  table <- c(NaN, 0, Inf, 7)
  for (from_last in c(FALSE, TRUE)) {
    expect_identical(download(native("C_quillmere_cuda_duplicated", upload(x), from_last)) == 1L,
                     duplicated(x, fromLast = from_last))
  }
  expect_identical(download(native("C_quillmere_cuda_match_in", upload(x), upload(table))) == 1L, x %in% table)
  expect_identical(download(native("C_quillmere_cuda_match_in", upload(x), upload(c(NA, 1)))) == 1L, x %in% c(NA, 1))

  # many ties, across tiles; float32 knows only NaN, so NA and NaN are one value there
  set.seed(12)
  for (dtype in c("float64", "float32", "integer")) {
    for (n in c(1, 2049, 70000)) {
      x <- order_values(n, dtype)
      if (dtype != "integer") x <- round(x, 1)
      stored <- as_stored(x, dtype)
      h <- upload(x, dtype)
      for (from_last in c(FALSE, TRUE)) {
        expect_identical(download(native("C_quillmere_cuda_duplicated", h, from_last)) == 1L,
                         duplicated(stored, fromLast = from_last), info = sprintf("%s, n = %d", dtype, n))
      }
      table <- c(sample(x, min(n, 300)), if (dtype == "integer") 123456789L else 0.05)
      expect_identical(download(native("C_quillmere_cuda_match_in", h, upload(table, dtype))) == 1L,
                       stored %in% as_stored(table, dtype), info = sprintf("%s, n = %d", dtype, n))
    }
  }
})

test_that("tabulate counts 1 .. nbins and ignores NA and values outside, with few bins and with many", {
  set.seed(13)
  for (n in c(1, 2049, 70000)) {
    bins <- sample(c(NA, -3:12, .Machine$integer.max), n, TRUE)
    for (nbins in c(1L, 10L, 5000L)) {
      expect_identical(download(native("C_quillmere_cuda_tabulate", upload(bins, "integer"), nbins)),
                       tabulate(bins, nbins), info = sprintf("n = %d, nbins = %d", n, nbins))
    }
  }
  many <- sample(1:3000, 70000, TRUE)
  expect_identical(download(native("C_quillmere_cuda_tabulate", upload(many, "integer"), 3000L)), tabulate(many, 3000L))
})

test_that("wrong arguments are refused before any device work", {
  f <- upload(c(2, 1))
  i <- upload(1:3, "integer")
  cases <- list(
    list(quote(native("C_quillmere_cuda_order", 1, TRUE)), "Expected a live quillmere native external pointer."),
    list(quote(native("C_quillmere_cuda_order", f, NA)), "`decreasing` must be TRUE or FALSE."),
    list(quote(native("C_quillmere_cuda_order", f, "yes")), "`decreasing` must be TRUE or FALSE."),
    list(quote(native("C_quillmere_cuda_take", f, f)), "Native CUDA positions must be an integer tensor."),
    list(quote(native("C_quillmere_cuda_duplicated", f, 1L)), "`from_last` must be TRUE or FALSE."),
    list(quote(native("C_quillmere_cuda_duplicated", f, c(TRUE, FALSE))), "`from_last` must be TRUE or FALSE."),
    list(quote(native("C_quillmere_cuda_match_in", f, 1)), "Expected a live quillmere native external pointer."),
    list(quote(native("C_quillmere_cuda_match_in", i, f)), "Native CUDA %in% operands must have the same dtype."),
    list(quote(native("C_quillmere_cuda_tabulate", f, 2L)), "Native CUDA tabulate requires an integer tensor."),
    list(quote(native("C_quillmere_cuda_tabulate", i, 0L)), "`nbins` must be one positive integer."),
    list(quote(native("C_quillmere_cuda_tabulate", i, NA_integer_)), "`nbins` must be one positive integer."),
    list(quote(native("C_quillmere_cuda_tabulate", i, 2)), "`nbins` must be one positive integer.")
  )
  for (case in cases) expect_clean_failure(eval(case[[1]]), case[[2]])
})

test_that("a failed allocation, launch or copy anywhere in a sort frees everything it made", {
  # three tiles and two radix passes (1, 2 and 3 differ in their top two bytes)
  x <- upload(sample(c(1, 2, 3), 3000, TRUE))
  b <- upload(sample(1:5, 3000, TRUE), "integer")
  calls <- list(
    order = quote(native("C_quillmere_cuda_order", x, TRUE)),
    take = quote(native("C_quillmere_cuda_take", x, b)),
    duplicated = quote(native("C_quillmere_cuda_duplicated", x, FALSE)),
    match_in = quote(native("C_quillmere_cuda_match_in", b, b)),
    tabulate = quote(native("C_quillmere_cuda_tabulate", b, 4L))
  )
  # Each call fails at its k-th allocation or launch for every k until it has none left.
  fail_each <- function(call, arm, expected) {
    k <- 0L
    repeat {
      before <- device_memory_state()
      arm(k)
      err <- tryCatch({ eval(call); NULL }, error = conditionMessage)
      qsim_reset()
      expect_memory_back(before)
      if (is.null(err)) return(k)
      expect_match(err, expected)
      k <- k + 1L
    }
  }
  allocations <- vapply(calls, fail_each, integer(1), arm = function(k) qsim_fail_alloc(k, 2L),
                        expected = "^cuMemAlloc: CUDA error 2 \\(CUDA_ERROR_OUT_OF_MEMORY\\): out of memory$")
  expect_identical(allocations, c(order = 6L, take = 1L, duplicated = 7L, match_in = 5L, tabulate = 1L))
  launches <- vapply(calls, fail_each, integer(1), arm = function(k) qsim_fail_launch(k, 719L),
                     expected = "^quillmere_[a-z0-9_]+: CUDA error 719 \\(CUDA_ERROR_LAUNCH_FAILED\\)")
  # a fill and the key pass, then a histogram, three scan launches and a ranking per radix
  # pass (two for x, one for b); duplicated marks and match_in searches after the sort
  expect_identical(launches, c(order = 12L, take = 1L, duplicated = 13L, match_in = 8L, tabulate = 2L))
  expect_clean_failure({ qsim_fail_copy(0L, 1L); eval(calls$order) },
                       "cuMemcpyDtoH(order key bits): CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument")
})
