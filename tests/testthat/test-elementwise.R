# Element-wise arithmetic, comparison, logic, pmax/pmin and ifelse against base R on small
# matrices holding NA, NaN, infinities, negative values and zeros; recycling; the logical
# marking; scalar operands travelling as kernel arguments; failures leaving nothing behind.

fa <- matrix(c(1.5, -2, 0, NA, NaN, Inf, -Inf, 7, -0.5, 3, 0, -4), 3, 4)
fb <- matrix(c(2, -3, 0, 5, NA, 2, -Inf, Inf, 0, -0.25, NaN, 3), 3, 4)
ia <- matrix(c(7L, -7L, 0L, NA, 3L, -2L, 1L, 5L, -1L, 4L, 0L, -9L), 3, 4)
ib <- matrix(c(2L, 3L, 0L, 5L, NA, -2L, -4L, 0L, 1L, -3L, 7L, 2L), 3, 4)

binary_ops <- c("+", "-", "*", "/", "^", "%%", "%/%", "==", "!=", "<", "<=", ">", ">=", "&", "|")

# A tensor result against base R's answer: identical for logical and integer results (and
# the dtype and marking that go with them), all.equal for doubles (missing in the same
# places). Whether NA or NaN comes out of two missing operands is the platform's choice in
# R, so `nan_places` is checked only where asked.
expect_like_r <- function(got, expected, label, float32 = FALSE, nan_places = NULL) {
  values <- as.array(got)
  if (is.null(dim(expected))) dim(values) <- NULL
  if (is.logical(expected)) {
    expect_true(isTRUE(got@logical), label = label)
    expect_identical(values, expected, label = label)
  } else if (is.integer(expected)) {
    expect_identical(got@dtype, "integer", label = label)
    expect_false(isTRUE(got@logical), label = label)
    expect_identical(values, expected, label = label)
  } else {
    expect_identical(got@dtype, if (float32) "float32" else "float64", label = label)
    expect_equal(values, expected, tolerance = if (float32) 1e-6 else 1e-14, label = label)
    if (!is.null(nan_places)) {
      expect_identical(is.nan(values)[nan_places], is.nan(expected)[nan_places], label = paste(label, "NaN places"))
    }
  }
}

test_that("every operator matches base R for float64, float32 and integer tensors and scalars", {
  f32a <- as.matrix(qm_tensor(fa, "float32"))  # the values a float32 tensor holds (NA is NaN there)
  f32b <- as.matrix(qm_tensor(fb, "float32"))
  types <- list(
    float64 = list(a = fa, b = fb, ta = qm_tensor(fa), tb = qm_tensor(fb), scalars = c(2, -3, 0, NA, Inf)),
    float32 = list(a = f32a, b = f32b, ta = qm_tensor(fa, "float32"), tb = qm_tensor(fb, "float32"),
                   scalars = c(2, -3, 0, 0.1, NA)),
    integer = list(a = ia, b = ib, ta = qm_tensor(ia), tb = qm_tensor(ib), scalars = list(2L, -3L, 0L, NA_integer_, 2.5, TRUE))
  )
  for (type in names(types)) {
    t <- types[[type]]
    f32 <- type == "float32"
    round_back <- function(r) if (f32 && is.double(r)) as_float32(r) else r
    for (op in binary_ops) {
      f <- get(op, baseenv())
      expect_like_r(f(t$ta, t$tb), round_back(f(t$a, t$b)), paste(type, op, "tensors"), f32)
      for (s in t$scalars) {
        r <- if (f32) as_float32(s) else s
        expect_like_r(f(t$ta, s), round_back(f(t$a, r)), paste(type, op, s), f32)
        expect_like_r(f(s, t$ta), round_back(f(r, t$a)), paste(type, s, op), f32)
      }
    }
    expect_like_r(!t$ta, !t$a, paste(type, "!"))
    expect_like_r(-t$ta, round_back(-t$a), paste(type, "unary -"), f32)
    for (test in c("is.na", "is.nan", "is.finite", "is.infinite")) {
      expect_like_r(get(test)(t$ta), get(test, baseenv())(t$a), paste(type, test))
    }
    for (fn in c("pmax", "pmin")) {
      base_fn <- get(fn, baseenv())
      for (na.rm in c(FALSE, TRUE)) {
        expect_like_r(get(paste0("qm_", fn))(t$ta, t$tb, na.rm = na.rm), round_back(base_fn(t$a, t$b, na.rm = na.rm)),
                      paste(type, fn, na.rm), f32)
        expect_like_r(get(paste0("qm_", fn))(t$ta, 1L, na.rm = na.rm), round_back(base_fn(t$a, 1L, na.rm = na.rm)),
                      paste(type, fn, "scalar", na.rm), f32)
      }
    }
  }
  # float32 meets float64 in float64; integers meet doubles in float64
  expect_like_r(qm_tensor(fa, "float32") * qm_tensor(fb), f32a * fb, "float32 * float64")
  expect_like_r(qm_tensor(ia) - qm_tensor(fb), ia - fb, "integer - float64")
  expect_like_r(qm_tensor(ia) %/% qm_tensor(fb), ia %/% fb, "integer %/% float64")
  # logical operands count as integers, as in R
  expect_like_r(is.na(qm_tensor(fa)) + qm_tensor(ia), is.na(fa) + ia, "logical + integer")
  expect_like_r(is.na(qm_tensor(fa)) & c(TRUE, NA, FALSE), is.na(fa) & c(TRUE, NA, FALSE), "logical & R logical")
})

test_that("%% and %/% follow R's sign rules for doubles and integers", {
  x <- c(5, -5, 5, -5, 0, -0.5, 7.5, 1e10 + 3, 5, -5, Inf, -Inf, NA, NaN, 3, 3, NA, -0.25, 1e-300)
  y <- c(3, 3, -3, -3, 4, 2, -2, 7, Inf, Inf, 3, -Inf, 2, 2, NA, 0, 0, Inf, -1)
  one_missing <- !(is.na(x) & is.na(y))
  for (op in c("%%", "%/%", "^")) {
    f <- get(op, baseenv())
    expect_like_r(f(qm_tensor(x), qm_tensor(y)), f(x, y), op, nan_places = one_missing)
    expect_like_r(f(qm_tensor(x, "float32"), qm_tensor(y, "float32")),
                  as_float32(f(as_float32(x), as_float32(y))), paste(op, "float32"), float32 = TRUE)
  }
  # where both are missing, x ^ y is y's missing value in base R
  x <- c(NA, NaN, NA, NaN, 0, 1, 2)
  y <- c(NaN, NA, NA, NaN, NA, NA, NaN)
  expect_identical(as.vector(qm_tensor(x) ^ qm_tensor(y)), x ^ y)
  expect_identical(as.vector(qm_tensor(c(NA, 3L)) ^ NaN), c(NA, 3L) ^ NaN)
  xi <- c(5L, -5L, 5L, -5L, 0L, 7L, NA, 3L, -2147483647L)
  yi <- c(3L, 3L, -3L, -3L, 4L, 0L, 2L, NA, -1L)
  expect_like_r(qm_tensor(xi) %% qm_tensor(yi), xi %% yi, "integer %%")
  expect_like_r(qm_tensor(xi) %/% qm_tensor(yi), xi %/% yi, "integer %/%")
})

test_that("%% warns of lost accuracy for exactly the quotients base R warns for", {
  # just below and past base R's threshold (2^63 where it has long double), and quotients
  # that are infinite (no warning)
  host <- list(x = c(2^63, 2^63 * (1 + 2^-52), 2^53 + 2, 1e300, 3, 5), y = c(1, 1, 1, 1e-300, 1e-300, 0))
  tensors <- list(x = qm_tensor(host$x), y = qm_tensor(host$y))
  for (line in c("x %% y", "x %% 1")) expect_line_like_r(line, host, tensors)
  # float32 operands whose quotient only a double holds: base R, on the same values, warns
  # (the remainders themselves mean nothing there)
  p <- c(3e38, 1)
  q <- c(1e-10, 3)
  expected <- with_warnings(as_float32(p) %% as_float32(q))$warnings
  expect_length(expected, 1)
  expect_identical(with_warnings(qm_tensor(p, "float32") %% qm_tensor(q, "float32"))$warnings, expected)
  expect_identical(with_warnings(qm_tensor(p, "float32") %% 1e-10)$warnings, expected)
})

test_that("integer results beyond R's range are NA with R's warning", {
  big <- c(.Machine$integer.max, -.Machine$integer.max, 46341L, 2L)
  tb <- qm_tensor(big)
  expect_warning(got <- tb + 1L, "NAs produced by integer overflow")
  expect_identical(as.vector(got), suppressWarnings(big + 1L))
  expect_warning(got <- tb * qm_tensor(c(1L, 1L, 46341L, 3L)), "NAs produced by integer overflow")
  expect_identical(as.vector(got), suppressWarnings(big * c(1L, 1L, 46341L, 3L)))
  expect_warning(got <- -1L - tb, "NAs produced by integer overflow")
  expect_identical(as.vector(got), suppressWarnings(-1L - big))
  expect_silent(got <- tb %/% -1L)
  expect_identical(as.vector(got), big %/% -1L)
})

test_that("shorter operands are recycled in R's order, with R's warning, errors and dimensions", {
  x <- matrix(c(1, 4, -2, 0, 3, 5, NA, 8, 2, -6, 1, 9), 3, 4)
  tx <- qm_tensor(x)
  expect_like_r(tx / rowSums(tx), x / rowSums(x), "x / rowSums(x)")
  expect_like_r(tx - colMeans(tx)[col(tx)], x - colMeans(x)[col(x)], "x - colMeans(x)[col(x)]")
  expect_like_r(tx * c(1, 2), x * c(1, 2), "x * c(1, 2)")
  expect_like_r(c(10, 20, 30) - tx, c(10, 20, 30) - x, "vector - matrix")
  expect_like_r(tx > qm_tensor(c(0, 2, 4)), x > c(0, 2, 4), "comparison with a recycled tensor")
  expect_like_r(qm_tensor(c(1, 2)) + 1:6, c(1, 2) + 1:6, "a longer R vector")
  expect_like_r(tx + array(1:12, c(3, 4)), x + array(1:12, c(3, 4)), "tensor + R matrix")
  expect_like_r(qm_tensor(1:12 + 0) + x, 1:12 + x, "dimensions from the R operand")
  expect_warning(got <- tx * c(1, 2, 3, 4, 5), "longer object length is not a multiple of shorter object length")
  expect_like_r(got, suppressWarnings(x * c(1, 2, 3, 4, 5)), "x * 5 values")
  expect_warning(got <- qm_tensor(1:7) == qm_tensor(1:3), "longer object length is not a multiple")
  expect_like_r(got, suppressWarnings(1:7 == 1:3), "7 == 3 values")
  expect_warning(got <- qm_pmax(qm_tensor(1:5), qm_tensor(c(3L, 0L))), "an argument will be fractionally recycled")
  expect_like_r(got, suppressWarnings(pmax(1:5, c(3L, 0L))), "pmax 5 and 2 values")
  expect_error(tx + t(tx), "non-conformable arrays")
  expect_error(tx + 1:24, "dims \\[product 12\\] do not match the length of object \\[24\\]")
  expect_error(tx + "a", "Operands must be quillmere tensors or numbers.")
  expect_error(tx + numeric(0), "Operands must not be empty.")
})

test_that("pmax() and pmin() beside a float32 tensor stay float32 in whatever order the arguments pair", {
  # an integer tensor meets an R double before the float32 tensor: the pair must not go float64
  ints <- c(3L, NA, -2L, 7L)
  singles <- as_float32(c(0.5, 1.1, 2.2, -3.3))
  for (fn in c("pmax", "pmin")) {
    got <- get(paste0("qm_", fn))(qm_tensor(ints), 1.1, qm_tensor(singles, "float32"))
    expect_identical(got@dtype, "float32")
    expected <- as_float32(get(fn)(ints, as_float32(1.1), singles))
    expect_identical(as.vector(got), ifelse(is.na(expected), NaN, expected))
  }
})

test_that("recycling stays in R's order when each thread walks many values", {
  # more values than the grid has threads, so each thread moves through the short operand
  n <- 2048 * 256 * 2 + 1000
  x <- seq_len(n) %% 1013 - 500
  short <- c(3, -1, 0, 7, 2, -5, 11)  # does not divide n, and the stride wraps past it
  expect_warning(got <- qm_tensor(x) * qm_tensor(short), "not a multiple")
  expect_identical(as.vector(got), suppressWarnings(x * short))
  expect_warning(got <- qm_tensor(short) - qm_tensor(x) > 0, "not a multiple")
  expect_identical(as.vector(got), suppressWarnings(short - x > 0))
  m <- matrix(x[seq_len(1000 * 1000)], 1000)
  expect_identical(as.matrix(qm_tensor(m) / rowSums(qm_tensor(m))), m / rowSums(m))
  test <- qm_tensor(x > 0)
  expect_identical(as.vector(qm_ifelse(test, qm_tensor(short), qm_tensor(c(-1, -2, -3)))),
                   ifelse(x > 0, rep_len(short, n), rep_len(c(-1, -2, -3), n)))
})

test_that("ifelse on a tensor test gives base R's answer, NA tests included", {
  x <- matrix(c(-2, 0, NA, 3, NaN, 5), 2, 3)
  tx <- qm_tensor(x)
  expect_like_r(ifelse(tx > 0, tx, 0), ifelse(x > 0, x, 0), "tensor yes, number no")
  expect_like_r(ifelse(is.na(tx), -1, tx), ifelse(is.na(x), -1, x), "number yes, tensor no")
  expect_like_r(qm_ifelse(tx > 0, c(10, 20), tx), ifelse(x > 0, c(10, 20), x), "recycled R yes")
  expect_like_r(qm_ifelse(tx, 1L, 0L), ifelse(x, 1L, 0L), "numeric test, integer result")
  expect_like_r(qm_ifelse(tx >= 0, TRUE, FALSE), ifelse(x >= 0, TRUE, FALSE), "logical result")
  expect_like_r(qm_ifelse(tx > 0, qm_tensor(x, "float32"), 1), as_float32(ifelse(x > 0, as_float32(x), 1)),
                "float32", float32 = TRUE)
  expect_identical(ifelse(c(TRUE, NA, FALSE), 1, 2), c(1, NA, 2))  # other tests go to base R
  expect_error(qm_ifelse(x > 0, 1, 2), "`test` must be a quillmere tensor.")
})

test_that("logical tensors are marked and come back as R logicals through reshapes and indexing", {
  l <- matrix(c(TRUE, FALSE, NA, TRUE, FALSE, FALSE), 2, 3)
  tl <- qm_tensor(l)
  expect_true(tl@logical)
  expect_identical(tl@dtype, "integer")
  expect_identical(as.matrix(tl), l)
  expect_identical(as.array(tl), l)
  expect_identical(as.vector(tl), as.vector(l))
  expect_identical(as.vector(tl, "integer"), as.integer(l))
  expect_identical(as.matrix(t(tl)), t(l))
  reshaped <- tl
  dim(reshaped) <- c(3, 2)
  expect_identical(as.matrix(reshaped), matrix(l, 3, 2))
  expect_identical(as.vector(tl[c(2, 5)]), l[c(2, 5)])
  expect_identical(as.array(qm_broadcast(qm_tensor(c(TRUE, NA)), c(3, 2))), matrix(rep(c(TRUE, NA), each = 3), 3, 2))
  tl[1] <- FALSE
  expect_identical(as.vector(tl)[1], FALSE)
  tl[2] <- 5L
  expect_false(tl@logical)  # integers written in: no longer logical
  expect_output(print(qm_tensor(c(TRUE, NA))), "<quillmere_tensor logical \\[2\\] on cuda:0>\n\\[1\\] +TRUE +NA")
  expect_false(qm_tensor(c(TRUE, NA), "integer")@logical)  # an explicit dtype keeps integers
  expect_false(qm_cast(qm_tensor(l), "float64")@logical)
  expect_false((+qm_tensor(l))@logical)
  expect_identical(as.vector(-qm_tensor(l)), -as.vector(l))
})

test_that("a scalar operand travels as a kernel argument: no full-size copy, one strided launch", {
  n <- 1e6
  x <- qm_tensor(seq_len(n) / 7)
  broadcasts <- qsim_launches("quillmere_broadcast_f64")
  uploads <- qsim_launches("quillmere_arith_f64")
  start <- library_bytes()
  native("C_quillmere_cuda_memory_tracker", TRUE)
  y <- x * 2
  z <- 3 > x
  peak <- native("C_quillmere_cuda_memory_tracker", FALSE)$peak
  # the two results, nothing else: 8 bytes a value for y, 4 for z
  expect_identical(peak - start, n * 8 + n * 4)
  expect_identical(qsim_launches("quillmere_broadcast_f64"), broadcasts)
  expect_identical(qsim_launches("quillmere_arith_f64"), uploads + 1L)
  launch <- qsim_last_launch()
  expect_identical(launch$grid, c(2048L, 1L, 1L))  # a bounded grid striding over the values
  expect_identical(launch$block, c(256L, 1L, 1L))
  expect_identical(as.vector(y), seq_len(n) / 7 * 2)
  expect_identical(as.vector(z), 3 > seq_len(n) / 7)
  # an integer tensor meets a double value without a converted copy of itself
  xi <- qm_tensor(seq_len(n))
  casts <- qsim_launches("quillmere_cast_i32_f64")
  start <- library_bytes()
  native("C_quillmere_cuda_memory_tracker", TRUE)
  w <- xi / 2
  expect_identical(native("C_quillmere_cuda_memory_tracker", FALSE)$peak - start, n * 8)
  expect_identical(qsim_launches("quillmere_cast_i32_f64"), casts)
  expect_identical(as.vector(w), seq_len(n) / 2)
  small <- qm_tensor(c(1, 2, 3)) + 1
  expect_identical(qsim_last_launch()$grid, c(1L, 1L, 1L))
})

test_that("allocation, launch and copy failures leave nothing behind", {
  oom <- "cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
  launch_failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
  f <- tensor(matrix(c(1, NA, 3, 4, -5, 6), 2, 3))
  short <- upload(c(1, 2))
  i <- upload(c(1L, NA, 3L, 4L), "integer")
  test <- upload(c(1L, 0L, NA, 1L), "integer")
  calls <- list(
    arith = list(quote(native("C_quillmere_cuda_arith", f, short, NULL, "%%", FALSE, c(2L, 3L), "float64")), "quillmere_arith_f64"),
    compare = list(quote(native("C_quillmere_cuda_compare", f, NULL, 0, "<", TRUE, c(2L, 3L))), "quillmere_compare_f64"),
    test = list(quote(native("C_quillmere_cuda_compare", f, NULL, NULL, "is.na", FALSE, 6L)), "quillmere_compare_f64"),
    ifelse = list(quote(native("C_quillmere_cuda_ifelse", test, short, NULL, NULL, 0, "float64")), "quillmere_ifelse_f64"),
    integer = list(quote(native("C_quillmere_cuda_arith", i, NULL, 2, "*", FALSE, 4L, "integer")), "quillmere_arith_i32")
  )
  for (name in names(calls)) {
    expect_clean_failure({ qsim_fail_alloc(0L, 2L); eval(calls[[name]][[1]]) }, oom)
    expect_clean_failure({ qsim_fail_launch(0L, 719L); eval(calls[[name]][[1]]) },
                         if (name == "integer") paste0("quillmere_fill_i32: ", launch_failed)
                         else paste0(calls[[name]][[2]], ": ", launch_failed))
  }
  # integer +, -, * also hold an overflow flag: each step can fail
  expect_clean_failure({ qsim_fail_alloc(1L, 2L); eval(calls$integer[[1]]) }, oom)
  expect_clean_failure({ qsim_fail_launch(1L, 719L); eval(calls$integer[[1]]) },
                       paste0("quillmere_arith_i32: ", launch_failed))
  expect_clean_failure({ qsim_fail_copy(0L, 1L); eval(calls$integer[[1]]) },
                       "cuMemcpyDtoH(integer overflow flag): CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument")
  # through the operators: the overflow flag, and the cast of a short integer operand, are
  # freed too
  ti <- qm_tensor(1:6)
  expect_clean_failure({ qsim_fail_launch(1L, 719L); qm_tensor(1:3) + ti },
                       paste0("quillmere_arith_i32: ", launch_failed))
  expect_clean_failure({ qsim_fail_launch(1L, 719L); ti / qm_tensor(1:2) },
                       paste0("quillmere_arith_i32_f64: ", launch_failed))
  # bad arguments are refused before anything is allocated
  expect_clean_failure(native("C_quillmere_cuda_arith", f, i, NULL, "+", FALSE, c(2L, 3L), "float64"),
                       "`b` must have the operands' dtype.")
  expect_clean_failure(native("C_quillmere_cuda_arith", f, NULL, 1, "+", FALSE, c(2L, 3L), "integer"),
                       "Native CUDA element-wise result dtype must be the tensor's, or float64 for an integer tensor.")
  expect_clean_failure(native("C_quillmere_cuda_arith", short, f, NULL, "+", FALSE, 2L, "float64"),
                       "`b` must not be longer than the tensor.")
  expect_clean_failure(native("C_quillmere_cuda_arith", f, NULL, "2", "+", FALSE, c(2L, 3L), "float64"),
                       "`b` must be a tensor or one double value.")
  expect_clean_failure(native("C_quillmere_cuda_arith", f, NULL, 2, "<", FALSE, c(2L, 3L), "float64"),
                       "Unsupported native CUDA element-wise operation.")
  expect_clean_failure(native("C_quillmere_cuda_arith", i, NULL, 2, "/", FALSE, 4L, "integer"),
                       "Native CUDA integer `/` and `^` must be promoted before execution.")
  expect_clean_failure(native("C_quillmere_cuda_compare", f, NULL, 2, "<", NA, c(2L, 3L)),
                       "`swapped` must be TRUE or FALSE.")
  expect_clean_failure(native("C_quillmere_cuda_compare", f, NULL, 2, "<", FALSE, 5L),
                       "Native CUDA element-wise result shape must match the tensor's length.")
  expect_clean_failure(native("C_quillmere_cuda_ifelse", f, NULL, NULL, 1, 0, "float64"),
                       "`test` must be a logical tensor.")
})
