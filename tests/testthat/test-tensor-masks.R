# Logical masks against base R: x[mask] and x[mask] <- value with an integer 0/1/NA tensor
# marked as logical, for float64, float32 and integer tensors, over one chunk and many.

# A logical tensor of `mask`'s values and shape.
mask_tensor <- function(mask) {
  m <- qm_tensor(as.integer(mask))
  if (!is.null(dim(mask))) dim(m) <- dim(mask)
  m@logical <- TRUE
  m
}

mask_fixture <- matrix(c(-2.5, NA, 0, NaN, Inf, -Inf, 3, -0, 7.25, NA, 1e-300, -4), 3, 4)

# Values as R holds them after the tensor's dtype: float32 rounds and has no NA apart from NaN.
as_dtype <- function(x, dtype) {
  switch(dtype, float64 = x, float32 = { y <- as_float32(x); y[is.na(x)] <- NaN; y }, integer = x)
}

test_that("x[mask] gives the selected values in R's order, NA where the mask is NA", {
  set.seed(3)
  int_fixture <- matrix(c(5L, NA, 0L, -3L, 2147483647L, NA, 1L, -2147483647L, 9L, 0L, 4L, -1L), 3, 4)
  masks <- list(is.na(mask_fixture), mask_fixture > 0, !is.na(mask_fixture) & mask_fixture < 1,
                replace(mask_fixture > 0, c(2, 7), NA), matrix(TRUE, 3, 4))
  for (dtype in c("float64", "float32", "integer")) {
    m <- if (dtype == "integer") int_fixture else as_dtype(mask_fixture, dtype)
    x <- qm_tensor(m, dtype)
    for (mask in masks) {
      got <- x[mask_tensor(mask)]
      expected <- m[mask]
      if (dtype == "float32") expected[is.na(expected)] <- NaN
      expect_s4_class(got, "quillmere_tensor")
      expect_identical(got@dtype, dtype)
      expect_null(dim(got))
      expect_identical(as.vector(got), expected, label = paste(dtype, deparse(which(mask))))
    }
  }
  # Many chunks, random mask with NA.
  v <- rnorm(9000)
  mask <- sample(c(TRUE, FALSE, NA), 9000, replace = TRUE, prob = c(0.3, 0.65, 0.05))
  expect_identical(as.vector(qm_tensor(v)[mask_tensor(mask)]), v[mask])
  # Lengths at the edges of a thread's run and of a block's 2048-value chunk.
  for (n in c(1L, 9L, 2047L, 2048L, 2049L, 4097L)) {
    w <- sample(-50:50, n, replace = TRUE)
    keep <- sample(c(TRUE, FALSE, NA), n, replace = TRUE)
    keep[n] <- TRUE
    expect_identical(as.vector(qm_tensor(w)[mask_tensor(keep)]), w[keep], label = paste("select length", n))
    y <- qm_tensor(w)
    y[mask_tensor(keep)] <- 0L
    expected <- w
    expected[keep] <- 0L
    expect_identical(as.vector(y), expected, label = paste("assign length", n))
  }
  # Nothing selected: R's empty vector of the tensor's type.
  expect_identical(qm_tensor(mask_fixture)[mask_tensor(matrix(FALSE, 3, 4))], numeric())
  expect_identical(qm_tensor(int_fixture)[mask_tensor(matrix(FALSE, 3, 4))], integer())
  # An unmarked integer tensor holds positions; a shorter logical tensor is recycled.
  expect_identical(as.vector(qm_tensor(mask_fixture)[qm_tensor(c(1L, 0L, 3L))]), mask_fixture[c(1L, 0L, 3L)])
  expect_identical(as.vector(qm_tensor(mask_fixture)[mask_tensor(c(TRUE, FALSE))]), mask_fixture[c(TRUE, FALSE)])
})

test_that("x[mask] <- value matches base R: one value, values in order, recycling, NA in the mask", {
  for (dtype in c("float64", "float32")) {
    m <- as_dtype(mask_fixture, dtype)
    rounded <- function(v) as_dtype(v, dtype)
    x <- qm_tensor(m, dtype)
    # x[is.na(x)] <- 0, the common idiom.
    y <- x
    y[mask_tensor(is.na(m))] <- 0
    expected <- m
    expected[is.na(expected)] <- 0
    expect_identical(as.matrix(y), expected)
    expect_identical(y@dtype, dtype)
    expect_identical(as.matrix(x), m)  # the original keeps its values
    # One value with NA in the mask: NA counts as FALSE.
    mask <- replace(m > 0, c(1, 5), NA)
    y <- x
    y[mask_tensor(mask)] <- -1
    expected <- m
    expected[mask] <- -1
    expect_identical(as.matrix(y), expected)
    # As many values as TRUE places, as an R vector and as a tensor.
    mask <- !is.na(m) & m <= 0
    values <- seq_len(sum(mask)) * 1.5
    y <- x
    y[mask_tensor(mask)] <- values
    expected <- m
    expected[mask] <- rounded(values)
    expect_identical(as.matrix(y), expected)
    y <- x
    y[mask_tensor(mask)] <- qm_tensor(values, dtype)
    expect_identical(as.matrix(y), expected)
    # Recycling, with R's warning when the count is not a multiple of the length.
    expected <- m
    expect_warning(expected[mask] <- c(10, 20, 30, 40), "number of items to replace is not a multiple of replacement length")
    y <- x
    expect_warning(y[mask_tensor(mask)] <- c(10, 20, 30, 40),
                   "number of items to replace is not a multiple of replacement length", fixed = TRUE)
    expect_identical(as.matrix(y), expected)
    # Several values and NA in the mask: R's error.
    expect_error(y[mask_tensor(replace(mask, 2, NA))] <- c(1, 2),
                 "NAs are not allowed in subscripted assignments", fixed = TRUE)
    expect_error(y[mask_tensor(mask)] <- numeric(), "replacement has length zero", fixed = TRUE)
  }
})

test_that("masked assignment over many chunks recycles by the rank over the whole tensor", {
  set.seed(5)
  v <- rnorm(10000)
  mask <- runif(10000) < 0.4
  for (values in list(1:7 + 0.5, seq_len(sum(mask)) / 3)) {
    y <- qm_tensor(v)
    expected <- v
    warned <- sum(mask) %% length(values) != 0
    if (warned) {
      expect_warning(y[mask_tensor(mask)] <- values, "not a multiple")
      suppressWarnings(expected[mask] <- values)
    } else {
      y[mask_tensor(mask)] <- values
      expected[mask] <- values
    }
    expect_identical(as.vector(y), expected)
  }
})

test_that("integer tensors take R's type rules in masked assignment", {
  m <- matrix(c(1L, NA, 3L, -4L, NA, 6L), 2, 3)
  x <- qm_tensor(m)
  mask <- mask_tensor(is.na(m))
  y <- x
  y[mask] <- 0L
  expected <- m
  expected[is.na(m)] <- 0L
  expect_identical(y@dtype, "integer")
  expect_identical(as.matrix(y), expected)
  # A double value makes the result double, as it does in R.
  y <- x
  y[mask] <- 0.5
  expected <- m
  expected[is.na(m)] <- 0.5
  expect_identical(y@dtype, "float64")
  expect_identical(as.matrix(y), expected)
  # A logical tensor keeps its marking under a logical value.
  lg <- mask_tensor(m > 0)
  lg[mask] <- FALSE
  expect_true(isTRUE(lg@logical))
  expected <- m > 0
  expected[is.na(m)] <- FALSE
  expect_identical(as.vector(lg), as.vector(expected))
})

test_that("failures in masked selection and assignment leave nothing behind", {
  oom <- "cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
  x <- upload(as.double(1:5000))
  mask <- upload(rep(c(1L, 0L, NA), length.out = 5000), "integer")
  one <- upload(0)
  many <- upload(c(1, 2, 3))
  no_na <- upload(rep(c(1L, 0L), length.out = 5000), "integer")
  for (k in 0:2) expect_clean_failure({ qsim_fail_alloc(k, 2L); native("C_quillmere_cuda_mask_select", x, mask) }, oom)
  expect_clean_failure({ qsim_fail_alloc(0L, 2L); native("C_quillmere_cuda_mask_assign", x, mask, one) }, oom)
  for (k in 0:2) {
    expect_clean_failure({ qsim_fail_alloc(k, 2L); native("C_quillmere_cuda_mask_assign", x, no_na, many) }, oom)
  }
  expect_clean_failure(native("C_quillmere_cuda_mask_assign", x, mask, many),
                       "NAs are not allowed in subscripted assignments")
  expect_clean_failure(native("C_quillmere_cuda_mask_select", x, upload(c(1L, 0L), "integer")),
                       "Native CUDA mask must have the tensor's length.")
  expect_clean_failure(native("C_quillmere_cuda_mask_select", x, x), "Native CUDA mask must be an integer tensor.")
  expect_clean_failure(native("C_quillmere_cuda_mask_assign", x, no_na, upload(1L, "integer")),
                       "Native CUDA replacement dtype must match the tensor dtype.")
  # Each launch after the flag's zero fill: count, scan of the counts, selection.
  kernels <- c("quillmere_mask_count_i32", "quillmere_scan_totals_count", "quillmere_masked_select_f64")
  for (k in seq_along(kernels)) {
    expect_clean_failure({ qsim_fail_launch(k); native("C_quillmere_cuda_mask_select", x, mask) },
                         paste0(kernels[k], ": CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"))
  }
})
