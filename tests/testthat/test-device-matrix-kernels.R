# Matrix-shaped base R on tensors, through the routines themselves: cumprod / cummax /
# cummin over a whole tensor, compared with base R on the values as each dtype holds them.

dtypes <- c("float64", "float32", "integer")

# NA and NaN kept apart, as identical() does.
expect_same_missing <- function(got, expected, label) {
  expect_identical(is.na(got), is.na(expected), label = paste(label, "is.na"))
  expect_identical(is.nan(got), is.nan(expected), label = paste(label, "is.nan"))
}

test_that("cumprod, cummax and cummin match base R across chunks, keeping the first NA or NaN", {
  set.seed(105)
  for (dtype in dtypes) {
    for (n in c(1L, 7L, 2048L, 2049L, 70000L)) {
      for (first_missing in c(NA, n %/% 2L + 1L)) {
        # products that change sign and size without leaving the double range
        if (dtype == "integer") {
          v <- sample(c(-1L, 1L), n, TRUE)
          v[sample.int(n, n %/% 100)] <- 2L
        } else {
          v <- exp(rnorm(n, 0, 0.02)) * sample(c(-1, 1), n, TRUE)
        }
        if (dtype == "float32") v <- as_float32(v)
        if (!is.na(first_missing)) {
          later <- seq.int(first_missing, n)
          v[first_missing] <- if (dtype == "integer") NA else sample(c(NA, NaN), 1)
          v[sample(later, length(later) %/% 10)] <- if (dtype == "integer") NA else sample(c(NA, NaN), 1)
          if (dtype == "float32") v[is.na(v)] <- NaN
        }
        x <- upload(v, dtype)
        for (op in c("cumprod", "cummax", "cummin")) {
          label <- paste(dtype, n, op, "first missing", first_missing)
          got <- download(native("C_quillmere_cuda_cumulative", x, op))
          expected <- get(op, baseenv())(v)
          expect_identical(typeof(got), typeof(expected), label = label)
          if (op == "cumprod") {
            expect_equal(got, if (dtype == "float32") as_float32(expected) else expected, tolerance = 1e-6, label = label)
            expect_same_missing(got, expected, label)
          } else {
            expect_identical(got, expected, label = label)
          }
        }
      }
    }
  }
})

test_that("cumulative edge values: products past double range on the way, Inf * 0, signed zeros", {
  cases <- list(
    c(1e300, 1e300, 1e-300, 0, 5),  # R's long double product comes back from Inf
    c(1e-300, 1e-300, 1e300, 1e300),  # and from 0
    c(2, Inf, 0, NA, 3),  # Inf * 0 is NaN before the NA
    c(-1, NA, NaN, 2),
    c(1, NaN, NA, 2),
    c(-Inf, -Inf, 0, -0, 5e-324, -5e-324),
    c(0, -0, 0)
  )
  for (v in cases) {
    for (op in c("cumprod", "cummax", "cummin")) {
      got <- download(native("C_quillmere_cuda_cumulative", upload(v), op))
      expected <- get(op, baseenv())(v)
      expect_equal(got, expected, tolerance = 1e-15, label = paste(op, deparse(v)))
      expect_same_missing(got, expected, paste(op, deparse(v)))
      zero <- which(expected == 0)
      expect_identical(1 / got[zero], 1 / expected[zero], label = paste(op, "signed zeros", deparse(v)))
    }
  }
  # Integer products give doubles from 171! on beyond double range, and come back.
  v <- c(1:175, 0L)
  expect_equal(download(native("C_quillmere_cuda_cumulative", upload(v, "integer"), "cumprod")), cumprod(v))
})

test_that("argument checks name what is wrong before anything is allocated", {
  f <- tensor(matrix(as.double(1:6), 2, 3))
  cases <- list(
    list(quote(native("C_quillmere_cuda_cumulative", f, NA_character_)), "Native CUDA cumulative operation must be one character string."),
    list(quote(native("C_quillmere_cuda_cumulative", f, "cumsum")), "Unsupported native CUDA cumulative operation.")
  )
  for (case in cases) expect_clean_failure(eval(case[[1]]), case[[2]])
})

test_that("device failures at every allocation, launch and copy free what the routine made", {
  oom <- "cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
  launch_failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
  bad_copy <- "CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument"
  i <- tensor(matrix(1:6, 2, 3), "integer")
  # each call with its allocations and its kernels in launch order
  calls <- list(
    list(quote(native("C_quillmere_cuda_cumulative", i, "cumprod")), 2L,
         c("quillmere_cumprod_totals_i32", "quillmere_scan_totals_product", "quillmere_cumprod_apply_i32"), character())
  )
  for (call in calls) {
    for (k in seq_len(call[[2]]) - 1L) expect_clean_failure({ qsim_fail_alloc(k, 2L); eval(call[[1]]) }, oom)
    kernels <- call[[3]]
    for (k in seq_along(kernels)) {
      expect_clean_failure({ qsim_fail_launch(k - 1L, 719L); eval(call[[1]]) }, paste0(kernels[[k]], ": ", launch_failed))
    }
    copies <- call[[4]]
    for (k in seq_along(copies)) {
      expect_clean_failure({ qsim_fail_copy(k - 1L, 1L); eval(call[[1]]) }, paste0(copies[[k]], ": ", bad_copy))
    }
  }
})
