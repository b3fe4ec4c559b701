# The Math group on tensors against base R on the same values: identical() where the
# function is exact on both sides (abs, sign, sqrt, rounding), within the documented ulp
# bound (helper-ulps.R) for transcendentals; NA, NaN, warnings and result types as R's.

math_fixture <- matrix(c(-2.5, -1, -0.5, 0, NA, NaN, Inf, -Inf, 0.5, 1.5, 2.5, 1e-300,
                         3.14159, 100, 1e10, -7.25, -0, 0.1, 710, -1e-8), 4, 5)

# name, function, and the ulp bound's name for transcendentals (NA: exact).
math_cases <- list(
  list("abs", abs, NA), list("sign", sign, NA), list("sqrt", sqrt, NA), list("floor", floor, NA),
  list("ceiling", ceiling, NA), list("trunc", trunc, NA), list("round", round, NA),
  list("round 1", function(x) round(x, 1), NA), list("round -1", function(x) round(x, digits = -1), NA),
  list("round 3", function(x) round(x, 3), NA),
  list("exp", exp, "exp"), list("expm1", expm1, "expm1"), list("log", log, "log"),
  list("log base 10", function(x) log(x, 10), "log10"), list("log base 2", function(x) log(x, base = 2), "log2"),
  list("log base 3", function(x) log(x, 3), "logbase"), list("log1p", log1p, "log1p"), list("log2", log2, "log2"),
  list("log10", log10, "log10"), list("cos", cos, "cos"), list("sin", sin, "sin"), list("tan", tan, "tan"),
  list("tanh", tanh, "tanh"))

bound_of <- function(name, single) {
  if (name == "logbase") return(if (single) 6 else 5)  # two logarithms and a division
  ulp_bound[[if (single) paste0(name, "f") else name]]
}

test_that("Math functions of float64 and float32 tensors match base R, NA, NaN and warnings included", {
  for (dtype in c("float64", "float32")) {
    single <- dtype == "float32"
    input <- if (single) as_float32(math_fixture) else math_fixture
    x <- qm_tensor(math_fixture, dtype)
    for (case in math_cases) {
      label <- paste(dtype, case[[1]])
      expected <- with_warnings(case[[2]](input))
      got <- with_warnings(case[[2]](x))
      expect_s4_class(got$value, "quillmere_tensor")
      expect_identical(got$value@dtype, dtype, label = label)
      values <- as.matrix(got$value)
      expect_identical(got$warnings, expected$warnings, label = label)
      expect_identical(is.nan(values), is.nan(expected$value), label = paste(label, "NaN"))
      if (!single) expect_identical(is.na(values), is.na(expected$value), label = paste(label, "NA"))
      if (is.na(case[[3]])) {
        expect_identical(values, if (single) as_float32(expected$value) else expected$value, label = label)
      } else {
        # float32: R's double result rounded to float32 (overflowing where float32 does).
        reference <- if (single) as_float32(expected$value) else expected$value
        expect_within_ulps(values, reference, bound_of(case[[3]], single), bits = if (single) 24 else 53,
                           label = label)
      }
    }
  }
})

test_that("cos, sin and tan of doubles stay within 2 ulps of R on hard and random arguments", {
  # Our reduction and series (kernels/kernel_math.h) against the C library's: arguments for
  # each path of the reduction and its edges, then random magnitudes across the whole range.
  near_pio2 <- c(1:8, 100, 1e5, 123456789, 2^40, 2^52) * (pi / 2)
  hard <- c(0, -0, 2^-1074, 3 * 2^-1074, 2^-1022 - 2^-1074, 2^-1022, 1e-300, 1e-8,
            2^-27, 2^-27 * (1 - 2^-53), 2^-26, pi / 4, 3 * pi / 4,
            near_pio2, near_pio2 * (1 + 2^-52), near_pio2 * (1 - 2^-52),
            2^20 * (1 - 2^-53), 2^20, 2^20 * (1 + 2^-52), 355, 103993, 104348, 1e5, 1e6,
            # the doubles below 2^20 closest to multiples of pi/2 (x - k pi/2 near 2^-53)
            0x1.39c6fd67805a7p+19, 0x1.a9adcc7f96cfp+19, 0x1.93c05c9ed3cbcp+18,
            1e15, 2^53 - 1, 7074237752028440, 1e22, 5.319372648326541e255, 1e300, 2^1023,
            .Machine$double.xmax)
  set.seed(29)
  random <- 10^runif(20000, -300, 308.25) * sample(c(-1, 1), 20000, replace = TRUE)
  v <- c(hard, -hard, random)
  x <- qm_tensor(v)
  for (case in list(list("cos", cos), list("sin", sin), list("tan", tan))) {
    got <- as.vector(case[[2]](x))
    expect_within_ulps(got, case[[2]](v), ulp_bound[[case[[1]]]], label = case[[1]])
    expect_identical(1 / got[1:2], 1 / case[[2]](v[1:2]), label = paste(case[[1]], "of +-0"))
  }
  # About the double closest to a multiple of pi/2: x - k pi/2 is 2^-61 in size. The C
  # library is 8 (cos) and 14 (tan) ulps off here; the references were computed with
  # 3000-bit arithmetic.
  worst <- 0x1.6ac5b262ca1ffp+849
  got <- vapply(list(cos, sin, tan), function(f) as.vector(f(qm_tensor(c(worst, -worst)))), numeric(2))
  expected <- c(-0x1.14ae72e6ba22fp-61, 1, -0x1.d9ba9a7975636p+60)
  expect_within_ulps(got[1, ], expected, 1, label = "hardest argument")
  expect_within_ulps(got[2, ], expected * c(1, -1, -1), 1, label = "its negative")
})

test_that("integer tensors: abs stays integer, the rest are float64 as in base R", {
  m <- matrix(c(-3L, 0L, NA, 7L, .Machine$integer.max, -.Machine$integer.max), 2, 3)
  x <- qm_tensor(m)
  for (case in math_cases) {
    expected <- suppressWarnings(case[[2]](m))
    got <- suppressWarnings(case[[2]](x))
    expect_identical(got@dtype, if (typeof(expected) == "integer") "integer" else "float64", label = case[[1]])
    if (is.na(case[[3]])) expect_identical(as.matrix(got), expected, label = case[[1]])
    else expect_within_ulps(as.matrix(got), expected, bound_of(case[[3]], FALSE), label = case[[1]])
  }
  expect_identical(typeof(as.vector(abs(x))), "integer")
})

test_that("round(x, digits) follows R's decimal rule on halves and negative digits", {
  v <- c(0.5, 1.5, 2.5, -0.5, -2.5, 0.15, 0.25, 0.35, 0.45, 2.675, 1.005, -1.005, 12345.6789, 1234.5,
         0.125, -0.125, 5e-324, 1.2345e-300, 123456789012345.6, 9.995, 1e300, 0.285, 55.55, -55.55)
  x <- qm_tensor(v)
  for (digits in c(-3, -2, -1, 0, 1, 2, 3, 5, 10, 2.6)) {
    expect_identical(as.vector(round(x, digits)), round(v, digits), label = paste("digits", digits))
  }
  expect_error(round(x, 1:2), "`digits` must be a single number.", fixed = TRUE)
})

test_that("results keep the tensor's shape; unsupported functions and arguments are refused", {
  v <- qm_tensor(c(1, 4, 9))
  expect_null(dim(sqrt(v)))
  expect_identical(dim(exp(qm_tensor(math_fixture))), dim(math_fixture))
  expect_error(cummax(v), "`cummax` is not supported for quillmere tensors.", fixed = TRUE)
  expect_error(gamma(v), "`gamma` is not supported for quillmere tensors.", fixed = TRUE)
  expect_error(log(v, base = c(2, 3)), "`base` must be a single number.", fixed = TRUE)
})

test_that("cumsum runs in column-major order over many blocks, keeping the first NA or NaN", {
  set.seed(11)
  v <- rnorm(5000)
  v[c(3000, 4100)] <- c(NA, NaN)
  got <- cumsum(qm_tensor(v))
  expect_null(dim(got))
  expect_equal(as.vector(got), cumsum(v))
  expect_identical(is.nan(as.vector(got)), is.nan(cumsum(v)))
  small <- c(1, NaN, NA, 2, NA)
  expect_identical(is.nan(as.vector(cumsum(qm_tensor(small)))), is.nan(cumsum(small)))
  expect_identical(as.vector(cumsum(qm_tensor(math_fixture))), cumsum(math_fixture))
  # More chunks than the totals' scan has threads: each thread walks a run of totals.
  long <- runif(600000)
  expect_equal(as.vector(cumsum(qm_tensor(long))), cumsum(long))
  # Lengths at the edges of a thread's run and of a block's 2048-value chunk.
  for (n in c(1L, 7L, 9L, 2047L, 2048L, 2049L, 4097L)) {
    w <- sample(-50:50, n, replace = TRUE)
    expect_identical(as.vector(cumsum(qm_tensor(w))), cumsum(w), label = paste("integer length", n))
    expect_identical(as.vector(cumsum(qm_tensor(w + 0.5))), cumsum(w + 0.5), label = paste("double length", n))
  }
  # float32: double accumulation of the float32 values, rounded once.
  f <- runif(7000, -1, 1)
  expect_identical(as.vector(cumsum(qm_tensor(f, "float32"))), as_float32(cumsum(as_float32(f))))
})

test_that("integer cumsum gives NA from the first NA or overflow on, with R's warning for overflow", {
  cases <- list(c(2147483647L, 1L, -5L), c(1L, NA, 2147483647L, 5L), c(-2147483647L, -1L, 3L),
                c(5L, -3L, NA, 1L), rep(1000000L, 5000), c(rep(1L, 3000), NA, rep(2147483647L, 3)),
                c(rep(1000000L, 2000), -2147483647L, rep(1000000L, 2000)))
  for (v in cases) {
    expected <- with_warnings(cumsum(v))
    got <- with_warnings(cumsum(qm_tensor(v)))
    expect_identical(got$value@dtype, "integer")
    expect_identical(as.vector(got$value), expected$value)
    expect_identical(got$warnings, expected$warnings)
  }
})

test_that("a failed allocation in a Math function or cumsum leaves nothing behind", {
  # Through the routines: the R functions retry once after an out-of-memory failure.
  oom <- "cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
  x <- upload(math_fixture)
  ix <- upload(1:10, "integer")
  for (k in 0:1) {
    expect_clean_failure({ qsim_fail_alloc(k, 2L); native("C_quillmere_cuda_unary", x, "sqrt", 0) }, oom)
    expect_clean_failure({ qsim_fail_alloc(k, 2L); native("C_quillmere_cuda_unary", x, "cos", 0) }, oom)
  }
  expect_clean_failure({ qsim_fail_alloc(0L, 2L); native("C_quillmere_cuda_unary", ix, "abs", 0) }, oom)
  for (k in 0:2) {
    expect_clean_failure({ qsim_fail_alloc(k, 2L); native("C_quillmere_cuda_cumsum", x) }, oom)
    expect_clean_failure({ qsim_fail_alloc(k, 2L); native("C_quillmere_cuda_cumsum", ix) }, oom)
  }
  expect_clean_failure(native("C_quillmere_cuda_unary", ix, "sqrt", 0),
                       "Native CUDA integer math must be promoted before execution.")
  expect_clean_failure(native("C_quillmere_cuda_unary", x, "gamma", 0), "Unsupported native CUDA unary operation.")
  expect_clean_failure(native("C_quillmere_cuda_unary", x, "sqrt", 1L), "Native CUDA unary parameter must be one double.")
})
