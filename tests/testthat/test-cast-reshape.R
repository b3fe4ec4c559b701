test_that("casts convert every value as R would", {
  doubles <- c(2.7, -2.7, NA, NaN, Inf, -Inf, 2147483647.9, 2147483648, -2147483648, -2147483647.5, 0.1, 1e40)
  ints <- c(1L, NA, -5L, .Machine$integer.max, -.Machine$integer.max)
  cases <- list(
    list(x = doubles, from = "float64", to = "integer", expect = suppressWarnings(as.integer(doubles))),
    list(x = doubles, from = "float64", to = "float32", expect = as_float32(doubles)),
    list(x = doubles, from = "float32", to = "integer", expect = suppressWarnings(as.integer(as_float32(doubles)))),
    list(x = doubles, from = "float32", to = "float64", expect = as_float32(doubles)),
    list(x = ints, from = "integer", to = "float64", expect = as.double(ints)),
    list(x = ints, from = "integer", to = "float32", expect = as_float32(ints))
  )
  for (case in cases) {
    source <- upload(case$x, case$from)
    result <- native("C_quillmere_cuda_cast", source, case$to)
    label <- paste(case$from, "->", case$to)
    expect_identical(fetch(result), case$expect, label = label)
  }
  # The integer NA becomes R's NA (not NaN) in float64, and NaN in float32.
  expect_true(is.na(fetch(native("C_quillmere_cuda_cast", upload(NA_integer_, "integer"), "float64"))) &&
                !is.nan(fetch(native("C_quillmere_cuda_cast", upload(NA_integer_, "integer"), "float64"))))
  expect_true(is.nan(fetch(native("C_quillmere_cuda_cast", upload(NA_integer_, "integer"), "float32"))))
})

test_that("a cast keeps the shape and launches one thread per value", {
  m <- matrix(seq(0.5, 257, by = 1), 1, 257)
  result <- native("C_quillmere_cuda_cast", tensor(m), "float32")
  expect_identical(qsim_last_launch(), list(grid = c(2L, 1L, 1L), block = c(256L, 1L, 1L), shared = 0L))
  t256 <- native("C_quillmere_cuda_cast", upload(1:256, "integer"), "float64")
  expect_identical(qsim_last_launch()$grid, c(1L, 1L, 1L))
  expect_identical(fetch(t256), as.double(1:256))
  reshaped <- native("C_quillmere_cuda_reshape", result, c(257L, 1L))
  expect_identical(fetch(reshaped), as_float32(as.vector(m)))
})

test_that("casting to the own dtype is a second handle to the same tensor", {
  source <- upload(c(1, 2))
  before <- library_bytes()
  same <- native("C_quillmere_cuda_cast", source, "float64")
  expect_identical(library_bytes(), before)
  native("C_quillmere_cuda_release", source)
  expect_identical(fetch(same), c(1, 2))
  native("C_quillmere_cuda_release", same)
  expect_identical(library_bytes(), before - 16)
})

test_that("reshape makes views over one block, in column-major order", {
  source <- upload(1:6 + 0.5, shape = 2:3)
  before <- library_bytes()
  flat <- native("C_quillmere_cuda_reshape", source, 6L)
  back <- native("C_quillmere_cuda_reshape", flat, 2:3)
  swapped <- native("C_quillmere_cuda_reshape", source, 3:2)
  same <- native("C_quillmere_cuda_reshape", source, 2:3)
  expect_identical(library_bytes(), before)
  expect_identical(fetch(swapped), 1:6 + 0.5)
  # a (3, 2) view is not a transpose: transposing it shows the column-major reading
  expect_identical(fetch(native("C_quillmere_cuda_transpose", swapped), 2:3), t(matrix(1:6 + 0.5, 3, 2)))
  for (h in list(source, flat, same)) native("C_quillmere_cuda_release", h)
  expect_identical(fetch(back), 1:6 + 0.5)
  expect_identical(library_bytes(), before)
  native("C_quillmere_cuda_release", back)
  native("C_quillmere_cuda_release", swapped)
  expect_identical(library_bytes(), before - 48)
})

test_that("cast and reshape check their arguments in order", {
  h <- upload(1:6 + 0)
  expect_identical(error_of(quillmere:::C_quillmere_cuda_cast, 1:6, "float32"),
                   "Expected a live quillmere native external pointer.")
  expect_identical(error_of(quillmere:::C_quillmere_cuda_cast, h, "double"), "Unsupported native CUDA dtype `double`.")
  expect_identical(error_of(quillmere:::C_quillmere_cuda_reshape, h, c(2, 3)), "`shape` must be a non-empty integer vector.")
  expect_identical(error_of(quillmere:::C_quillmere_cuda_reshape, h, 4L),
                   "Native CUDA reshape must preserve the number of values.")
  expect_identical(error_of(quillmere:::C_quillmere_cuda_reshape, 1, 4L),
                   "Expected a live quillmere native external pointer.")
})
