# Whole-tensor summaries against base R on the same values: the result, its type, and the
# warnings base R gives.

summary_calls <- list(
  max = function(x, na.rm) max(x, na.rm = na.rm),
  min = function(x, na.rm) min(x, na.rm = na.rm),
  range = function(x, na.rm) range(x, na.rm = na.rm),
  prod = function(x, na.rm) prod(x, na.rm = na.rm),
  sum = function(x, na.rm) sum(x, na.rm = na.rm),
  mean = function(x, na.rm) mean(x, na.rm = na.rm),
  any = function(x, na.rm) any(x, na.rm = na.rm),
  all = function(x, na.rm) all(x, na.rm = na.rm),
  which.max = function(x, na.rm) which.max(x),
  which.min = function(x, na.rm) which.min(x)
)

# Checks every call on `values` uploaded as `dtype` against base R on `reference` (the same
# values as R holds them after the upload).
expect_summaries_match <- function(values, dtype, reference = values) {
  for (name in names(summary_calls)) {
    for (na.rm in c(FALSE, TRUE)) {
      info <- sprintf("%s(%s, na.rm = %s) on %s", name, dtype, na.rm, deparse(values))
      want <- with_warnings(summary_calls[[name]](reference, na.rm))
      got <- with_warnings(summary_calls[[name]](qm_tensor(values, dtype), na.rm))
      expect_identical(got$warnings, want$warnings, info = info)
      # positions and yes-or-no answers come back as R values, for indexing and control flow
      if (name %in% c("which.max", "which.min", "any", "all")) {
        expect_identical(got$value, want$value, info = info)
        next
      }
      expect_s4_class(got$value, "quillmere_tensor")
      host <- as.vector(got$value)
      if (is.logical(want$value)) {
        expect_true(isTRUE(got$value@logical), info = info)
        expect_identical(as.logical(host), want$value, info = info)
      } else if (is.integer(want$value)) {
        expect_identical(host, want$value, info = info)
      } else {
        expect_identical(got$value@dtype, if (dtype == "integer") "float64" else dtype, info = info)
        expect_equal(host, want$value, tolerance = if (dtype == "float32") 1e-6 else 1e-12, info = info)
        # float32 has no NA apart from NaN
        if (dtype == "float64") expect_identical(is.nan(host), is.nan(want$value), info = info)
      }
    }
  }
}

test_that("summaries of doubles with NA, NaN, Inf, negatives and zeros match base R", {
  cases <- list(
    matrix(c(3, NA, -1.5, 0, NaN, Inf, -Inf, 2, 0, -4), 2, 5),
    matrix(c(3, NaN, -1.5, 0, 7, -2), 2, 3),        # NaN without NA
    matrix(c(NA, NaN, 1), 1, 3),                    # NA after or before NaN
    c(NaN, NA),
    matrix(c(-2, 5, 5, 0, -7, 1.25), 3, 2),         # ties: the first extreme
    c(0, 0),
    c(NA_real_, NA_real_),                          # nothing left with na.rm
    c(Inf, 0, 2)                                    # Inf * 0 is NaN
  )
  for (values in cases) {
    expect_summaries_match(values, "float64")
    expect_summaries_match(values, "float32", as_float32(values))
  }
})

test_that("summaries of integers match base R, result types included", {
  cases <- list(
    matrix(c(3L, NA, -1L, 0L, 7L, 2L, 0L, -4L), 2, 4),
    matrix(c(5L, -3L, 5L, 0L), 2),
    c(NA_integer_, NA_integer_),
    c(1L, 1L),
    c(.Machine$integer.max, 1L)                     # a sum past the int range: double with na.rm
  )
  for (values in cases) expect_summaries_match(values, "integer")
})

test_that("summaries across many chunks keep the first extreme and see every missing value", {
  n <- 300001
  x <- rnorm(n)
  x[c(5000, 250000)] <- 10
  x[c(17, 299999)] <- -10
  h <- qm_tensor(x)
  expect_identical(which.max(h), 5000L)
  expect_identical(which.min(h), 17L)
  expect_identical(as.vector(range(h)), c(-10, 10))
  expect_equal(as.vector(prod(qm_tensor(rep(c(1.0001, 1 / 1.0001), n %/% 2)))), 1, tolerance = 1e-9)
  x[299000] <- NaN
  x[123456] <- NA
  h <- qm_tensor(x)
  expect_identical(as.vector(max(h)), NA_real_)
  expect_identical(as.vector(max(h, na.rm = TRUE)), 10)
  expect_equal(as.vector(mean(h, na.rm = TRUE)), mean(x, na.rm = TRUE), tolerance = 1e-12)
  expect_equal(as.vector(sum(h, na.rm = TRUE)), sum(x, na.rm = TRUE), tolerance = 1e-12)
  expect_identical(which.max(h), which.max(x))
  i <- qm_tensor(rep(c(2000000000L, -2000000000L, 3L), 100000))
  expect_identical(as.vector(sum(i, na.rm = TRUE)), 300000L)
  expect_identical(as.vector(sum(qm_tensor(rep(1000000L, 300000)), na.rm = TRUE)), 3e11)
  expect_identical(as.vector(all(qm_tensor(c(rep(1L, n), 0L)))), FALSE)
  expect_identical(as.vector(any(qm_tensor(c(rep(0L, n), NA)))), NA)
})

test_that("equal extremes a lane reads in one batch of loads keep the first, for every type", {
  # A lane reads every 32nd value, several at a time; a run of equal extremes 32 apart
  # shares a lane's batch with the first of them for most starting places, and there only
  # taking the batch in index order keeps the first.
  n <- 300001
  for (dtype in c("float64", "float32", "integer")) {
    x <- if (dtype == "integer") sample.int(1000L, n, TRUE) else runif(n)
    for (first in 1000L + 32L * (0:7)) {
      y <- x
      y[first + 32 * (0:7)] <- 5000L
      y[first + 1 + 32 * (0:7)] <- -5000L
      h <- qm_tensor(y, dtype)
      expect_identical(c(which.max(h), which.min(h)), c(first, first + 1L), info = paste(dtype, first))
    }
  }
})

test_that("more chunk records than the last block has threads merge in a fixed order", {
  n <- 700001
  x <- rnorm(n)
  x[c(600000, 3000, 650000)] <- 10
  x[c(699999, 70)] <- -10
  h <- qm_tensor(x)
  expect_identical(which.max(h), 3000L)
  expect_identical(which.min(h), 70L)
  expect_equal(as.vector(sum(h)), sum(x), tolerance = 1e-12)
  expect_identical(as.vector(sum(h)), as.vector(sum(h)))
  expect_equal(as.vector(prod(qm_tensor(rep(c(1.0001, 1 / 1.0001), n %/% 2)))), 1, tolerance = 1e-9)
  x[650001] <- NA
  x[2] <- NaN
  expect_identical(as.vector(max(qm_tensor(x))), NA_real_)
  expect_identical(as.vector(min(qm_tensor(x), na.rm = TRUE)), -10)
  i <- c(rep(c(2000000000L, -2000000000L, 3L), 233333), 5L, 6L)
  expect_identical(as.vector(sum(qm_tensor(i), na.rm = TRUE)), sum(i))
  expect_identical(as.vector(any(qm_tensor(c(rep(0L, n), 1L)))), TRUE)
})

test_that("summaries take one tensor and a logical na.rm; failures leave nothing behind", {
  x <- qm_tensor(c(1, 2))
  expect_error(max(x, x), "`max` takes one quillmere tensor.", fixed = TRUE)
  expect_error(max(x, na.rm = NA), "`na.rm` must be TRUE or FALSE.", fixed = TRUE)
  expect_identical(which.max(c(1, 3, 3)), 2L)  # anything else goes to base R
  h <- upload(rnorm(300000))
  before <- device_memory_state()
  expect_length(native("C_quillmere_cuda_summary", h, 2L), 6)
  expect_memory_back(before)
  expect_clean_failure(native("C_quillmere_cuda_summary", h, 6L), "`op` must be a summary operation code.")
  oom <- "cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
  failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
  expect_clean_failure({ qsim_fail_alloc(0L, 2L); native("C_quillmere_cuda_summary", h, 2L) }, oom)
  expect_clean_failure({ qsim_fail_launch(0L, 719L); native("C_quillmere_cuda_summary", h, 2L) },
                       paste0("quillmere_fill_i32: ", failed))
  expect_clean_failure({ qsim_fail_launch(1L, 719L); native("C_quillmere_cuda_summary", h, 2L) },
                       paste0("quillmere_summary_f64: ", failed))
  expect_clean_failure({ qsim_fail_copy(0L, 1L); native("C_quillmere_cuda_summary", h, 2L) },
                       "cuMemcpyDtoH(summary): CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument")
})
