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
    expect_memory_back(before)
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

test_that("columns long and short, many to a block or a block each, are screened like R does", {
  # Short columns share a block and long ones are read by a whole block; these sizes cross
  # both splits and the last, partly filled block.
  set.seed(91)
  reference <- function(x) {
    list(finite = all(is.finite(x)),
         constant = any(apply(x, 2, function(col) isTRUE(all(col == col[1])))))
  }
  # Tall ones with few columns are read in parts across blocks, and at 150,001 x 20 a
  # float64 part takes more than one round of rows: a column is constant only when no part
  # finds a value unlike its first (late_difference: only in the last row), and a missing
  # value anywhere counts.
  for (size in list(c(1, 300), c(8, 40), c(9, 33), c(300, 5), c(2050, 3), c(300001, 2), c(150001, 20))) {
    rows <- size[1]
    cols <- size[2]
    middle <- cols %/% 2 + 1
    clean <- matrix(rnorm(rows * cols), rows, cols)
    constant <- clean
    constant[, middle] <- 0.1
    missing <- clean
    missing[rows, middle] <- NaN
    infinite <- clean
    infinite[1, cols] <- -Inf
    late_difference <- constant
    late_difference[rows, middle] <- 0.2
    variants <- list(clean = clean, constant = constant, missing = missing, infinite = infinite,
                     late_difference = late_difference)
    for (name in names(variants)) {
      x <- variants[[name]]
      label <- sprintf("%d x %d %s", rows, cols, name)
      for (dtype in c("float64", "float32")) {
        expect_identical(validate(tensor(x, dtype)), reference(x), label = paste(label, dtype))
      }
    }
  }
})
