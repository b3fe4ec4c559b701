gather <- function(h, idx, shape = length(idx)) native("C_quillmere_cuda_gather", h, as.integer(idx), as.integer(shape))
scatter <- function(h, idx, r, ridx) native("C_quillmere_cuda_scatter", h, as.integer(idx), r, as.integer(ridx))

test_that("a contiguous gather is a view; any other gather copies with a kernel", {
  x <- c(10, 20, 30, 40, 50, 60, 70, 80, 90, 100)
  h <- upload(x)
  before <- library_bytes()
  launches <- qsim_launches("quillmere_gather_f64")
  view <- gather(h, 3:6)
  one <- gather(h, 7)
  expect_identical(library_bytes(), before)
  expect_identical(qsim_launches("quillmere_gather_f64"), launches)
  expect_identical(fetch(view), x[3:6])
  expect_identical(fetch(one), 70)
  # a view of a view, reshaped, reads only its own values
  inner <- native("C_quillmere_cuda_reshape", gather(view, 2:3), c(1L, 2L))
  expect_identical(fetch(inner), x[4:5])

  descending <- gather(h, 6:3, c(2, 2))
  expect_identical(library_bytes() - before, 32)
  expect_identical(qsim_launches("quillmere_gather_f64"), launches + 1L)
  expect_identical(fetch(descending, c(2, 2)), matrix(x[6:3], 2, 2))

  # the view outlives its source handle
  native("C_quillmere_cuda_release", h)
  expect_identical(fetch(view), x[3:6])
})

test_that("gathers of every dtype match `[`", {
  idx <- c(5L, 1L, 5L, 2L, 8L)
  for (dtype in c("float64", "float32", "integer")) {
    x <- if (dtype == "integer") c(1:7, NA) else c(seq(0.1, 0.7, by = 0.1), NA)
    expected <- x[idx]
    if (dtype == "float32") expected <- as_float32(expected)
    expect_identical(fetch(gather(upload(x, dtype), idx)), expected, label = dtype)
  }
})

test_that("scatter replaces into a copy, leaving the input and its views unchanged", {
  x <- matrix(1:12 + 0.5, 3, 4)
  h <- tensor(x)
  view <- gather(h, 4:6)
  r <- upload(c(-1, -2, -3))
  out <- scatter(h, c(12, 1, 5), r, c(3, 1, 2))
  expected <- x
  expected[c(12, 1, 5)] <- c(-3, -1, -2)
  expect_identical(fetch(out, dim(x)), expected)
  expect_identical(fetch(h, dim(x)), x)
  expect_identical(fetch(view), x[4:6])
  for (dtype in c("float32", "integer")) {
    got <- fetch(scatter(upload(1:5, dtype), c(2, 4), upload(c(9L, 8L), dtype), c(2, 2)))
    expect_equal(got, c(1, 8, 3, 8, 5), label = dtype)
  }
})

test_that("gather and scatter check arguments in order and allocate nothing on failure", {
  h <- upload(1:10 + 0)
  f32 <- upload(1:3, "float32")
  r <- upload(c(1, 2))
  cases <- list(
    list(call = quote(gather(h, c(1, 0))), msg = "`indices` contains an out-of-range or missing index."),
    list(call = quote(gather(h, c(1, NA))), msg = "`indices` contains an out-of-range or missing index."),
    list(call = quote(gather(h, 11)), msg = "`indices` contains an out-of-range or missing index."),
    list(call = quote(native("C_quillmere_cuda_gather", h, integer(), 1L)), msg = "`indices` must be a non-empty integer vector."),
    list(call = quote(native("C_quillmere_cuda_gather", h, c(1, 2), 2L)), msg = "`indices` must be a non-empty integer vector."),
    list(call = quote(native("C_quillmere_cuda_gather", h, 1:4, 2:3)), msg = "Native CUDA gather indices do not match the output shape."),
    list(call = quote(native("C_quillmere_cuda_gather", h, 0L, 2.0)), msg = "`shape` must be a non-empty integer vector."),
    list(call = quote(scatter(f32, 0, r, 1)), msg = "Native CUDA replacement dtype must match the tensor dtype."),
    list(call = quote(scatter(h, 11, r, 1)), msg = "`indices` contains an out-of-range or missing index."),
    list(call = quote(scatter(h, 1, r, 3)), msg = "`replacement_indices` contains an out-of-range or missing index."),
    list(call = quote(native("C_quillmere_cuda_scatter", h, 1L, r, 1)), msg = "`replacement_indices` must be a non-empty integer vector."),
    list(call = quote(scatter(h, c(1, 2), r, 1)), msg = "Native CUDA replacement index vectors must have equal length.")
  )
  for (case in cases) expect_clean_failure(eval(case$call), case$msg)
})
