test_that("the five operators match R's arithmetic, missing values included", {
  a <- c(1.5, -2, 0, NA, NaN, Inf, 1, 3, -8, 2)
  b <- c(0.5, 4, 0, 2, 1, -Inf, NA, 0, 1 / 3, NaN)
  ops <- c("+", "-", "*", "/", "^")
  ha <- upload(a)
  hb <- upload(b)
  for (op in ops) {
    expected <- get(op)(a, b)
    got <- fetch(native("C_quillmere_cuda_binary", ha, hb, op))
    # a GPU's pow may differ from the C library's in the last bits
    expect_equal(got, expected, tolerance = 1e-15, label = op)
    expect_identical(is.na(got) & !is.nan(got), is.na(expected) & !is.nan(expected), label = paste("NA", op))
  }
  x <- matrix(runif(12, 0.5, 2), 3, 4)
  y <- matrix(runif(12, 0.5, 2), 3, 4)
  for (op in ops) {
    got <- fetch(native("C_quillmere_cuda_binary", tensor(x, "float32"), tensor(y, "float32"), op), dim(x))
    expect_equal(got, get(op)(as_float32(x), as_float32(y)), tolerance = 1e-6, label = op)
  }
  same <- upload(c(2, 3))
  expect_identical(fetch(native("C_quillmere_cuda_binary", same, same, "*")), c(4, 9))
})

test_that("operands and operator are checked in order, before anything is allocated", {
  f <- upload(1:6 + 0)
  m <- upload(1:6 + 0, shape = 2:3)
  i <- upload(1:6, "integer")
  cases <- list(
    list(a = i, b = f, op = "+", msg = "Native CUDA binary operands must have matching dtype and shape."),
    list(a = f, b = m, op = "+", msg = "Native CUDA binary operands must have matching dtype and shape."),
    list(a = i, b = i, op = "+", msg = "Native CUDA integer arithmetic must be promoted before execution."),
    list(a = f, b = f, op = NA_character_, msg = "Native CUDA binary operation must be one character string."),
    list(a = f, b = f, op = c("+", "-"), msg = "Native CUDA binary operation must be one character string."),
    list(a = f, b = f, op = "**", msg = "Unsupported native CUDA binary operation."),
    list(a = f, b = f, op = "", msg = "Unsupported native CUDA binary operation."),
    list(a = f, b = f, op = "%", msg = "Unsupported native CUDA binary operation."),
    list(a = 1, b = f, op = "+", msg = "Expected a live quillmere native external pointer.")
  )
  for (case in cases) expect_clean_failure(native("C_quillmere_cuda_binary", case$a, case$b, case$op), case$msg)
})
