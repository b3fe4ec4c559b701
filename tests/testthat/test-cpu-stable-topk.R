test_that("the worked examples: own column skipped, equal values by the lower column", {
  out <- cpu_topk(matrix(c(0.5, 0, 0.5, 0.2), 1, 4), 2L, 2L)
  expect_identical(out, list(index = matrix(c(4L, 1L), 1, 2), distance = matrix(c(0.2, 0.5), 1, 2)))

  equal <- cpu_topk(matrix(1, 3, 6), c(1L, 4L, 6L), 3L)
  expect_identical(equal$index, rbind(2:4, c(1L, 2L, 3L), 1:3))

  inf <- cpu_topk(rbind(c(Inf, 3, -Inf, 0, Inf)), 4L, 4L)
  expect_identical(inf$index, matrix(c(3L, 2L, 1L, 5L), 1))
  expect_identical(inf$distance, matrix(c(-Inf, 3, Inf, Inf), 1))
})

test_that("random and heavily tied matrices match a loop over order(), for small and large k", {
  set.seed(41)
  cases <- list(
    list(m = matrix(runif(37 * 50), 37, 50), k = c(1L, 10L, 49L)),
    list(m = matrix(sample(0:4, 600 * 30, replace = TRUE) + 0, 600, 30), k = c(3L, 29L)),
    list(m = matrix(rnorm(5 * 3000), 5, 3000), k = c(7L, 2999L))
  )
  for (case in cases) {
    own <- sample(ncol(case$m), nrow(case$m), replace = TRUE)
    for (k in case$k) {
      expect_identical(cpu_topk(case$m, own, k), stable_topk_reference(case$m, own, k),
                       label = sprintf("%d x %d, k = %d", nrow(case$m), ncol(case$m), k))
    }
  }
})

test_that("the CPU top-k needs no device and checks its arguments in order", {
  m <- matrix(runif(12), 3, 4)
  with_nan <- m
  with_nan[2, 2] <- NaN
  with_na <- m
  with_na[1, 3] <- NA
  dims <- "The stable top-k dimensions are invalid."
  cases <- list(
    list(quote(cpu_topk(as.vector(m), 1:3, 1)), "`distance` must be a double matrix."),
    list(quote(native("C_quillmere_cpu_stable_topk", matrix(1:4, 2), 1:2, 1L)), "`distance` must be a double matrix."),
    list(quote(native("C_quillmere_cpu_stable_topk", m, c(1, 2, 3), 1L)), "`rows` must be an integer vector."),
    list(quote(native("C_quillmere_cpu_stable_topk", m, 1:3, 2)), "`k` must be one integer."),
    list(quote(native("C_quillmere_cpu_stable_topk", m, 1:3, c(1L, 2L))), "`k` must be one integer."),
    list(quote(native("C_quillmere_cpu_stable_topk", m, 1:3, NA_integer_)), "`k` must be one integer."),
    list(quote(cpu_topk(m, 1:3, 4)), dims),
    list(quote(cpu_topk(m, 1:3, 0)), dims),
    list(quote(cpu_topk(m, 1:2, 1)), dims),
    list(quote(cpu_topk(matrix(1, 3, 1), 1:3, 1)), dims),
    list(quote(cpu_topk(matrix(0, 0, 3), integer(), 1)), dims),
    list(quote(cpu_topk(with_nan, 1:3, 1)), "`distance` must not contain NA or NaN values."),
    list(quote(cpu_topk(with_na, c(1L, 9L, 1L), 1)), "`distance` must not contain NA or NaN values."),
    # a NaN in the row's own column still fails
    list(quote(cpu_topk(with_nan, c(1L, 2L, 3L), 3)), "`distance` must not contain NA or NaN values."),
    list(quote(cpu_topk(m, c(1L, 5L, 1L), 1)), "`rows` contains an index outside the candidate matrix."),
    list(quote(cpu_topk(m, c(1L, NA, 1L), 1)), "`rows` contains an index outside the candidate matrix."),
    list(quote(cpu_topk(m, c(0L, 1L, 1L), 1)), "`rows` contains an index outside the candidate matrix.")
  )
  for (case in cases) expect_identical(tryCatch({ eval(case[[1]]); NULL }, error = conditionMessage), case[[2]])
  full <- cpu_topk(m, 1:3, 3)
  expect_identical(dim(full$index), c(3L, 3L))
  expect_identical(dim(full$distance), c(3L, 3L))

  # in a process whose driver cannot even be found
  out <- in_fresh_r(function() native("C_quillmere_cpu_stable_topk", matrix(c(3, 1, 2, 0), 1), 4L, 2L),
                    env = c(QUILLMERE_CUDA_DRIVER_PATH = "/nonexistent/libcuda.so.1"))
  expect_identical(out$index, matrix(c(2L, 3L), 1))
})
