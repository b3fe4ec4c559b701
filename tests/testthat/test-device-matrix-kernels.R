# Matrix-shaped base R on tensors, through the routines themselves: x[rows, cols] and
# x[rows, cols] <- value, rowSums / colSums / rowMeans / colMeans, apply() with max / min /
# prod, cumprod / cummax / cummin and max.col, compared with base R on the values as each dtype holds them, at shapes that
# take every layout of the kernels (one value, one row, one column, tall and thin, wide).

dtypes <- c("float64", "float32", "integer")

# A rows x cols matrix of `dtype` with about `missing` of its values drawn from `specials`
# (NA only for integers), as R sees the tensor made from it: float32 values are rounded and
# their missing values are all NaN. -Inf is left out by default: where Inf and -Inf meet
# before an NA, R's sum keeps the NaN they make and the device's the NA (kernels/margins.cu).
fixture <- function(rows, cols, dtype, missing = 0.05, specials = c(NA, NaN, Inf)) {
  n <- rows * cols
  pick <- runif(n) < missing
  if (dtype == "integer") {
    v <- sample(-50L:50L, n, replace = TRUE)
    v[pick] <- NA_integer_
  } else {
    v <- round(rnorm(n) * 100, 2)
    v[pick] <- sample(specials, sum(pick), replace = TRUE)
    if (dtype == "float32") {
      v <- as_float32(v)
      v[is.na(v)] <- NaN
    }
  }
  matrix(v, rows, cols)
}

# The shapes each routine runs at: their names say which layout they reach (a long row has
# more parts than its finishing pass has threads).
shapes <- list(one = c(1L, 1L), row = c(1L, 3000L), column = c(3000L, 1L), tall = c(70000L, 3L),
               wide = c(3L, 20000L), square = c(300L, 40L), long_row = c(1L, 100000L))

# NA and NaN kept apart, as identical() does.
expect_same_missing <- function(got, expected, label) {
  expect_identical(is.na(got), is.na(expected), label = paste(label, "is.na"))
  expect_identical(is.nan(got), is.nan(expected), label = paste(label, "is.nan"))
}

test_that("x[rows, cols] matches base R for every dtype and shape, with repeated and reordered indices", {
  set.seed(101)
  for (dtype in dtypes) {
    for (name in names(shapes)) {
      s <- shapes[[name]]
      m <- fixture(s[1], s[2], dtype)
      x <- tensor(m, dtype)
      rows <- sample.int(s[1], max(1L, s[1] %/% 3L) + 2L, replace = TRUE)
      cols <- sample.int(s[2], max(1L, s[2] %/% 3L) + 2L, replace = TRUE)
      got <- native("C_quillmere_cuda_gather_2d", x, rows, cols)
      expected <- m[rows, cols, drop = FALSE]
      expect_identical(fetch(got, dim(expected)), expected, label = paste(dtype, name))
      # transposing shows the result is a length(rows) x length(cols) matrix
      expect_identical(fetch(native("C_quillmere_cuda_transpose", got), rev(dim(expected))), t(expected),
                       label = paste(dtype, name, "shape"))
    }
  }
  # More selected columns than the grid's y extent holds: threads loop over them.
  small <- matrix(1:6, 2, 3)
  rows <- rep(1:2, length.out = 129L)
  cols <- rep(3:1, length.out = 65546L)
  got <- native("C_quillmere_cuda_gather_2d", tensor(small, "integer"), rows, cols)
  expect_identical(fetch(got, c(129L, 65546L)), small[rows, cols])
})

test_that("x[rows, cols] <- value makes a new tensor like base R's and leaves x alone", {
  set.seed(102)
  for (dtype in dtypes) {
    for (name in names(shapes)) {
      s <- shapes[[name]]
      m <- fixture(s[1], s[2], dtype)
      x <- tensor(m, dtype)
      rows <- sample.int(s[1], max(1L, s[1] %/% 2L))
      cols <- sample.int(s[2], max(1L, s[2] %/% 2L))
      for (full in c(FALSE, TRUE)) {
        value <- fixture(if (full) length(rows) else 1L, if (full) length(cols) else 1L, dtype, missing = 0.2)
        expected <- m
        expected[rows, cols] <- value
        got <- native("C_quillmere_cuda_scatter_2d", x, rows, cols, upload(as.vector(value), dtype))
        expect_identical(fetch(got, s), expected, label = paste(dtype, name, if (full) "full" else "one value"))
        expect_identical(fetch(native("C_quillmere_cuda_transpose", got), rev(s)), t(expected),
                         label = paste(dtype, name, "shape"))
      }
      expect_identical(fetch(x, s), m, label = paste(dtype, name, "source"))
    }
  }
})

test_that("row and column sums and means match base R, with and without na.rm, at every layout", {
  set.seed(103)
  sums <- list(rowSums = c(TRUE, FALSE), rowMeans = c(TRUE, TRUE), colSums = c(FALSE, FALSE),
               colMeans = c(FALSE, TRUE))
  for (dtype in dtypes) {
    for (name in names(shapes)) {
      s <- shapes[[name]]
      m <- fixture(s[1], s[2], dtype)
      x <- tensor(m, dtype)
      for (fn in names(sums)) {
        for (na_rm in c(FALSE, TRUE)) {
          label <- paste(dtype, name, fn, "na.rm =", na_rm)
          got <- download(native("C_quillmere_cuda_margins", x, sums[[fn]][1], na_rm, sums[[fn]][2]))
          expected <- get(fn, baseenv())(m, na.rm = na_rm)
          if (dtype == "float32") expected <- as_float32(expected)
          expect_identical(typeof(got), "double", label = label)
          expect_equal(got, expected, tolerance = if (dtype == "float32") 1e-6 else 1e-10, label = label)
          expect_same_missing(got, if (dtype == "float32") replace(expected, is.na(expected), NaN) else expected, label)
        }
      }
    }
  }
})

# The threads the largest launch of `kernel` ran while `expr` was evaluated.
launched_threads <- function(kernel, expr) {
  qsim_clear_launch_profile()
  force(expr)
  profile <- qsim_launch_profile()
  max(profile$threads[profile$kernel == kernel])
}

test_that("tall and wide matrices still spread over many threads, and sum as base R does", {
  set.seed(104)
  m <- fixture(1e6, 5, "float64", missing = 1e-5)
  x <- tensor(m)
  for (fn in c("colSums", "colMeans", "rowSums")) {
    for (na_rm in c(FALSE, TRUE)) {
      got <- download(native("C_quillmere_cuda_margins", x, fn == "rowSums", na_rm, fn == "colMeans"))
      expected <- get(fn, baseenv())(m, na.rm = na_rm)
      expect_equal(got, expected, tolerance = 1e-10, label = paste(fn, na_rm))
      expect_same_missing(got, expected, paste(fn, na_rm))
    }
  }
  # Five columns still make tens of thousands of threads, and two rows of a million values
  # give no thread more than about 64 of them.
  expect_gte(launched_threads("quillmere_margin_columns_f64", native("C_quillmere_cuda_margins", x, FALSE, FALSE, FALSE)), 65536)
  wide <- tensor(matrix(rnorm(1e6), 2))
  expect_gte(launched_threads("quillmere_margin_rows_f64", native("C_quillmere_cuda_margins", wide, TRUE, FALSE, FALSE)), 1e6 / 64)
  expect_gte(launched_threads("quillmere_max_col_parts_f64", native("C_quillmere_cuda_max_col", wide, "first")), 1e6 / 64)
  expect_gte(launched_threads("quillmere_margin_extreme_columns_f64",
                              native("C_quillmere_cuda_margin_extremes", x, FALSE, TRUE, "max")), 65536)
  expect_gte(launched_threads("quillmere_margin_prod_rows_f64",
                              native("C_quillmere_cuda_margin_extremes", wide, TRUE, FALSE, "prod")), 1e6 / 64)
  # Inf and -Inf make NaN; nothing present leaves 0 for sums and NaN for means.
  m <- matrix(c(Inf, -Inf, 1, NA, NaN, NA, -Inf, 2, 3), 3)
  for (by_rows in c(TRUE, FALSE)) {
    for (mean in c(FALSE, TRUE)) {
      fn <- if (by_rows) (if (mean) base::rowMeans else base::rowSums) else (if (mean) base::colMeans else base::colSums)
      for (na_rm in c(FALSE, TRUE)) {
        got <- download(native("C_quillmere_cuda_margins", tensor(m), by_rows, na_rm, mean))
        expect_identical(got, fn(m, na.rm = na_rm))
      }
    }
  }
})

# base R's apply(m, MARGIN, op, na.rm) and the number of warnings it gave (one for each row
# or column that max or min found empty).
apply_reference <- function(m, by_rows, na_rm, op) {
  empty <- 0L
  values <- withCallingHandlers(apply(m, if (by_rows) 1L else 2L, get(op, baseenv()), na.rm = na_rm),
                                warning = function(w) { empty <<- empty + 1L; invokeRestart("muffleWarning") })
  list(values = unname(values), empty = empty)
}

test_that("row and column max, min and prod match base R's apply(), with and without na.rm, at every layout", {
  set.seed(107)
  for (dtype in dtypes) {
    for (name in names(shapes)) {
      s <- shapes[[name]]
      m <- fixture(s[1], s[2], dtype, specials = c(NA, NaN, Inf, -Inf))
      # Products of values near 1 in size with both signs stay inside the double range, where
      # base R's long double product and the device's agree to rounding.
      p <- if (dtype == "integer") m else sign(m) * exp(m / 1000)
      if (dtype == "float32") p <- replace(as_float32(p), is.na(p), NaN)
      x <- tensor(m, dtype)
      xp <- tensor(p, dtype)
      for (op in c("max", "min", "prod")) {
        for (by_rows in c(TRUE, FALSE)) {
          for (na_rm in c(FALSE, TRUE)) {
            label <- paste(dtype, name, op, if (by_rows) "rows" else "columns", "na.rm =", na_rm)
            got <- native("C_quillmere_cuda_margin_extremes", if (op == "prod") xp else x, by_rows, na_rm, op)
            values <- download(got$values)
            want <- apply_reference(if (op == "prod") p else m, by_rows, na_rm, op)
            expected <- want$values
            expect_identical(got$empty, want$empty, label = paste(label, "empty"))
            if (op == "prod") {
              expect_identical(typeof(values), "double", label = label)
              if (dtype == "float32") expected <- as_float32(expected)
              expect_equal(values, expected, tolerance = if (dtype == "float32") 1e-6 else 1e-12, label = label)
              expect_same_missing(values, if (dtype == "float32") replace(expected, is.na(expected), NaN) else expected, label)
            } else {
              # An integer max of nothing is NA, which base R gives as -Inf or Inf in doubles.
              if (dtype == "integer") expected <- as.integer(replace(expected, is.infinite(expected), NA))
              if (dtype == "float32") expected <- replace(expected, is.na(expected), NaN)
              expect_identical(values, expected, label = label)
              expect_same_missing(values, expected, label)
            }
          }
        }
      }
    }
  }
})

test_that("max and min keep base R's first of equal values and its NA over NaN across parts", {
  # A tall column and a wide row of negative values hold -0 and 0 in different parts, and
  # missing values on either side of a part boundary: R keeps the first zero it meets, and NA
  # whichever comes first.
  n <- 70000L
  column <- function(first, second, missing = c(NaN, NaN)) {
    v <- -runif(n) - 1
    v[c(10L, 60000L)] <- c(first, second)
    v[c(20000L, 50000L)] <- missing
    v
  }
  cases <- list(list(c(-0, 0), c(NaN, NaN)), list(c(0, -0), c(NA, NaN)), list(c(-0, 0), c(NaN, NA)))
  m <- sapply(cases, function(k) column(k[[1]][1], k[[1]][2], k[[2]]))
  for (na_rm in c(FALSE, TRUE)) {
    for (by_rows in c(FALSE, TRUE)) {
      data <- if (by_rows) t(m) else m
      for (op in c("max", "min")) {
        values <- if (op == "min") -data else data
        got <- download(native("C_quillmere_cuda_margin_extremes", tensor(values), by_rows, na_rm, op)$values)
        expected <- apply_reference(values, by_rows, na_rm, op)$values
        label <- paste(op, if (by_rows) "rows" else "columns", "na.rm =", na_rm)
        expect_identical(got, expected, label = label)
        expect_same_missing(got, expected, label)
        expect_identical(1 / got, 1 / expected, label = paste(label, "signed zeros"))
      }
    }
  }
})

test_that("edge values: NA and NaN in each order, infinities, empty rows, products past double range", {
  m <- rbind(c(NaN, NA, 1, 2), c(NA, NaN, 1, 2), c(1, NaN, 2, 3), c(NA, NA, NaN, NA), c(-Inf, -Inf, -Inf, -Inf),
             c(Inf, -Inf, 0, 5), c(Inf, 0, NA, 1), c(1e300, 1e300, 1e-300, 2), c(1e-300, 1e-300, 1e300, 1e300),
             c(-0, 0, -0, 0), c(0, -0, 5e-324, -5e-324))
  for (op in c("max", "min", "prod")) {
    for (na_rm in c(FALSE, TRUE)) {
      for (by_rows in c(TRUE, FALSE)) {
        data <- if (by_rows) m else t(m)
        got <- native("C_quillmere_cuda_margin_extremes", tensor(data), by_rows, na_rm, op)
        values <- download(got$values)
        want <- apply_reference(data, by_rows, na_rm, op)
        label <- paste(op, "na.rm =", na_rm, if (by_rows) "rows" else "columns")
        # products round in double here and in long double in R
        if (op == "prod") expect_equal(values, want$values, tolerance = 1e-15, label = label)
        else expect_identical(values, want$values, label = label)
        expect_same_missing(values, want$values, label)
        zero <- which(want$values == 0)
        expect_identical(1 / values[zero], 1 / want$values[zero], label = paste(label, "signed zeros"))
        expect_identical(got$empty, want$empty, label = paste(label, "empty"))
      }
    }
  }
  # Integer and logical matrices: integer extremes, NA where nothing is left (counted), and
  # double products.
  i <- matrix(c(3L, NA, -7L, -2147483647L, NA, 2147483647L, NA, NA, 0L), 3)
  for (na_rm in c(FALSE, TRUE)) {
    got <- native("C_quillmere_cuda_margin_extremes", tensor(i, "integer"), TRUE, na_rm, "max")
    expect_identical(download(got$values), if (na_rm) c(3L, NA, 2147483647L) else c(NA, NA, 2147483647L))
    expect_identical(got$empty, if (na_rm) 1L else 0L)
    got <- native("C_quillmere_cuda_margin_extremes", tensor(i, "integer"), FALSE, na_rm, "prod")
    expect_identical(download(got$values), unname(apply(i, 2, prod, na.rm = na_rm)))
  }
})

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

# max.col rows around a row maximum of `top`, the other values -top (equal to each other, so
# a row whose columns are cut into segments has ties inside later segments that are not
# ties with the row's maximum): close values far below the maximum, a near tie on the
# tolerance 1e-5 * (largest finite |value|) and just past it, an exact tie in the first and
# last column, a tie met only on the way up to a larger maximum, infinite maxima, -Inf alone.
tie_rows <- function(cols, top = 50) {
  tol <- 1e-5 * top
  near <- function(at, value) { r <- rep(-top, cols); r[at] <- value; r }
  rbind(near(c(1, cols %/% 2, cols), c(top, 0, 1e-12)),
        near(c(2, cols), c(top, top - tol)),
        near(c(2, cols), c(top, top - 1.01 * tol)),
        near(c(1, cols), top),
        near(c(1, 2, cols), c(top - 2 * tol, top - 1.4 * tol, top)),
        near(c(1, cols), c(Inf, Inf)),
        rep(-Inf, cols))
}

# Whether base R draws a random number for each row of m.
draws_for_row <- function(m) {
  vapply(seq_len(nrow(m)), function(r) {
    set.seed(1)
    before <- .Random.seed
    max.col(m[r, , drop = FALSE])
    !identical(before, .Random.seed)
  }, logical(1))
}

test_that("max.col matches base R's first and last, and flags exactly the rows where base R draws for random", {
  set.seed(106)
  for (dtype in dtypes) {
    for (name in names(shapes)) {
      s <- shapes[[name]]
      m <- fixture(s[1], s[2], dtype, missing = 0.2 / s[2], specials = c(NA, NaN, Inf, -Inf))
      if (dtype == "integer") {
        m[] <- sample(-3L:3L, length(m), TRUE)  # many exact ties
        m[sample(length(m), length(m) %/% (5 * s[2]))] <- NA
      } else if (s[2] >= 3) {
        # near ties in some rows, rows of ties, one possibly far apart in a wide row
        tied <- tie_rows(s[2])
        at <- seq_len(min(nrow(tied), s[1]))
        m[at, ] <- if (dtype == "float32") as_float32(tied[at, ]) else tied[at, ]
      }
      x <- tensor(m, dtype)
      for (ties in c("first", "last")) {
        got <- native("C_quillmere_cuda_max_col", x, ties)
        expect_identical(download(got$index), max.col(m, ties), label = paste(dtype, name, ties))
        expect_null(got$tied)
        expect_false(got$any_tie)
      }
      got <- native("C_quillmere_cuda_max_col", x, "random")
      index <- download(got$index)
      tied <- download(got$tied) == 1L
      check <- if (s[1] > 3000) sample.int(s[1], 3000) else seq_len(s[1])  # draws_for_row costs a call a row
      expect_identical(tied[check], draws_for_row(m[check, , drop = FALSE]), label = paste(dtype, name, "tied"))
      expect_identical(got$any_tie, any(tied))
      # The R layer's use: base R for the tied rows alone gives base R's whole answer and
      # leaves the random number stream where base R would.
      set.seed(7)
      expected <- max.col(m)
      after <- .Random.seed
      set.seed(7)
      if (any(tied)) index[tied] <- max.col(m[tied, , drop = FALSE])
      expect_identical(index, expected, label = paste(dtype, name, "random"))
      expect_identical(.Random.seed, after, label = paste(dtype, name, "stream"))
    }
  }
})

test_that("argument checks name what is wrong before anything is allocated", {
  f <- tensor(matrix(as.double(1:6), 2, 3))
  v <- upload(c(1, 2, 3))
  v1 <- upload(7)
  cube <- tensor(array(as.double(1:8), c(2L, 2L, 2L)))
  iv <- upload(1:2, "integer")
  cases <- list(
    list(quote(native("C_quillmere_cuda_gather_2d", cube, 1L, 1L)), "Native CUDA submatrix indexing requires a matrix tensor."),
    list(quote(native("C_quillmere_cuda_gather_2d", f, c(1, 2), 1L)), "Native CUDA row indices must be a non-empty integer vector."),
    list(quote(native("C_quillmere_cuda_gather_2d", f, integer(0), 1L)), "Native CUDA row indices must be a non-empty integer vector."),
    list(quote(native("C_quillmere_cuda_gather_2d", f, c(1L, 3L), 1L)), "Native CUDA row indices must lie between 1 and the matrix's row count."),
    list(quote(native("C_quillmere_cuda_gather_2d", f, 1L, c(0L, 1L))), "Native CUDA column indices must lie between 1 and the matrix's column count."),
    list(quote(native("C_quillmere_cuda_gather_2d", f, 1L, c(1L, NA))), "Native CUDA column indices must lie between 1 and the matrix's column count."),
    list(quote(native("C_quillmere_cuda_scatter_2d", f, 1L, 4L, v)), "Native CUDA column indices must lie between 1 and the matrix's column count."),
    list(quote(native("C_quillmere_cuda_scatter_2d", f, 1:2, 1L, iv)), "Native CUDA replacement dtype must match the tensor dtype."),
    list(quote(native("C_quillmere_cuda_scatter_2d", f, 1:2, 1:2, v)), "Native CUDA submatrix replacement must hold one value or one for each selected place."),
    # two threads would store to one place at once
    list(quote(native("C_quillmere_cuda_scatter_2d", f, c(2L, 1L, 2L), 1L, v1)), "Native CUDA submatrix replacement rows and columns must not repeat."),
    list(quote(native("C_quillmere_cuda_scatter_2d", f, 1L, c(1L, 1L), v1)), "Native CUDA submatrix replacement rows and columns must not repeat."),
    list(quote(native("C_quillmere_cuda_margins", v, TRUE, FALSE, FALSE)), "Native CUDA row and column sums require a matrix tensor."),
    list(quote(native("C_quillmere_cuda_margins", f, NA, FALSE, FALSE)), "Native CUDA margin `by_rows` must be TRUE or FALSE."),
    list(quote(native("C_quillmere_cuda_margins", f, TRUE, 1, FALSE)), "Native CUDA margin `na_rm` must be TRUE or FALSE."),
    list(quote(native("C_quillmere_cuda_margins", f, TRUE, FALSE, c(TRUE, FALSE))), "Native CUDA margin `mean` must be TRUE or FALSE."),
    list(quote(native("C_quillmere_cuda_margin_extremes", v, TRUE, FALSE, "max")), "Native CUDA row and column extremes require a matrix tensor."),
    list(quote(native("C_quillmere_cuda_margin_extremes", f, "TRUE", FALSE, "max")), "Native CUDA margin `by_rows` must be TRUE or FALSE."),
    list(quote(native("C_quillmere_cuda_margin_extremes", f, TRUE, NA, "min")), "Native CUDA margin `na_rm` must be TRUE or FALSE."),
    list(quote(native("C_quillmere_cuda_margin_extremes", f, TRUE, FALSE, "sum")), "Native CUDA margin `op` must be \"max\", \"min\" or \"prod\"."),
    list(quote(native("C_quillmere_cuda_margin_extremes", f, TRUE, FALSE, c("max", "min"))), "Native CUDA margin `op` must be \"max\", \"min\" or \"prod\"."),
    list(quote(native("C_quillmere_cuda_margin_extremes", f, TRUE, FALSE, NA_character_)), "Native CUDA margin `op` must be \"max\", \"min\" or \"prod\"."),
    list(quote(native("C_quillmere_cuda_cumulative", f, NA_character_)), "Native CUDA cumulative operation must be one character string."),
    list(quote(native("C_quillmere_cuda_cumulative", f, "cumsum")), "Unsupported native CUDA cumulative operation."),
    list(quote(native("C_quillmere_cuda_max_col", v, "first")), "Native CUDA max.col requires a matrix tensor."),
    list(quote(native("C_quillmere_cuda_max_col", f, "average")), "Native CUDA max.col `ties` must be \"random\", \"first\" or \"last\".")
  )
  for (case in cases) expect_clean_failure(eval(case[[1]]), case[[2]])
})

test_that("device failures at every allocation, launch and copy free what the routine made", {
  oom <- "cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
  launch_failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
  bad_copy <- "CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument"
  f <- tensor(matrix(rnorm(6), 2, 3))
  wide <- tensor(matrix(rnorm(600), 2, 300), "float32")  # row margins in parts, max.col in segments
  i <- tensor(matrix(1:6, 2, 3), "integer")
  iv <- upload(1:4, "integer")
  # each call with its allocations and its kernels in launch order
  calls <- list(
    list(quote(native("C_quillmere_cuda_gather_2d", f, 2:1, c(3L, 1L))), 3L, "quillmere_gather_2d_f64",
         c("cuMemcpyHtoD(submatrix rows)", "cuMemcpyHtoD(submatrix columns)")),
    list(quote(native("C_quillmere_cuda_scatter_2d", i, 2:1, c(3L, 1L), iv)), 3L, "quillmere_scatter_2d_i32",
         c("cuMemcpyHtoD(submatrix rows)", "cuMemcpyHtoD(submatrix columns)", "cuMemcpyDtoD(submatrix source)")),
    list(quote(native("C_quillmere_cuda_margins", wide, TRUE, TRUE, TRUE)), 2L,
         c("quillmere_margin_rows_f32", "quillmere_margin_finish_f32"), character()),
    list(quote(native("C_quillmere_cuda_margin_extremes", wide, TRUE, TRUE, "prod")), 3L,
         c("quillmere_fill_i32", "quillmere_margin_prod_rows_f32", "quillmere_margin_prod_finish_f32"),
         "cuMemcpyDtoH(margin empty count)"),
    list(quote(native("C_quillmere_cuda_margin_extremes", i, FALSE, FALSE, "min")), 2L,
         c("quillmere_fill_i32", "quillmere_margin_extreme_columns_i32"), "cuMemcpyDtoH(margin empty count)"),
    list(quote(native("C_quillmere_cuda_cumulative", i, "cumprod")), 2L,
         c("quillmere_cumprod_totals_i32", "quillmere_scan_totals_product", "quillmere_cumprod_apply_i32"), character()),
    list(quote(native("C_quillmere_cuda_max_col", wide, "random")), 5L,
         c("quillmere_fill_i32", "quillmere_fill_i32", "quillmere_max_col_parts_f32", "quillmere_max_col_finish",
           "quillmere_max_col_ties_f32"), "cuMemcpyDtoH(max.col tie flag)")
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
