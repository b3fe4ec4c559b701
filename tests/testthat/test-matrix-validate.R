validate <- function(h, flag = TRUE) native("C_quillmere_cuda_matrix_validate", h, flag)

test_that("validation reports non-finite values and constant columns", {
  cases <- list(
    list(x = matrix(c(1, 2, 3, 4), 2), dtype = "float64", finite = TRUE, constant = FALSE),
    list(x = matrix(c(1, 2, 5, 5), 2), dtype = "float64", finite = TRUE, constant = TRUE),
    list(x = matrix(c(1, Inf, 3, 4), 2), dtype = "float64", finite = FALSE, constant = FALSE),
    list(x = matrix(c(NA, 2, 3, 4), 2), dtype = "float32", finite = FALSE, constant = FALSE),
    list(x = matrix(c(1L, 2L, 3L, NA), 2), dtype = "integer", finite = FALSE, constant = FALSE),
    list(x = matrix(c(7L, 7L, 3L, 4L), 2), dtype = "integer", finite = TRUE, constant = TRUE),
    list(x = matrix(c(1, 2, 3), 1), dtype = "float64", finite = TRUE, constant = TRUE),
    list(x = matrix(rnorm(600), 2, 300), dtype = "float64", finite = TRUE, constant = FALSE)
  )
  for (case in cases) {
    h <- tensor(case$x, case$dtype)
    before <- device_memory_state()
    first <- validate(h)
    expect_identical(first, list(finite = case$finite, constant = case$constant))
    # the flags are zeroed on the device at every call
    expect_identical(validate(h, "TRUE"), first)
    expect_identical(device_memory_state(), before)
  }
  # without the constant-column test only finiteness is reported
  expect_identical(validate(tensor(matrix(c(5, 5, NaN, 1), 2)), FALSE), list(finite = FALSE, constant = FALSE))
})

test_that("validation needs one non-empty matrix and a TRUE or FALSE flag", {
  for (h in list(upload(1:4 + 0), upload(1:8 + 0, shape = c(2L, 2L, 2L)))) {
    expect_clean_failure(validate(h), "Native CUDA matrix validation requires one non-empty matrix.")
  }
  one <- tensor(matrix(1, 1, 1))
  expect_clean_failure(validate(one, NA), "Native CUDA matrix validation flag must be TRUE or FALSE.")
})
