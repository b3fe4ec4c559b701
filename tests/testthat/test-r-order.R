# The R implementations over the device sort (R/tensor-order.R) against base R: values,
# result types, names and dims, missing values and errors.

qm_fn <- function(name) get(name, envir = asNamespace("quillmere"))
# What base R sees of the values once they are a tensor of `dtype`.
stored <- function(x, dtype) if (dtype == "float32") as_float32(x) else x
base_of <- function(value) if (quillmere:::is_tensor(value)) quillmere:::host_value(value) else value

test_that("order, sort and rev follow base R for vectors, names, 1-d arrays, matrices and logicals", {
  set.seed(21)
  values <- c(3.5, NA, -0, 0, NaN, -Inf, 2, 3.5, 1e-8, Inf, -2)
  named <- stats::setNames(values, letters[seq_along(values)])
  one_dim <- array(c(2L, NA, 1L, 2L), dimnames = list(k = c("w", "x", "y", "z")))
  cases <- list(
    list(x = named, dtype = "float64"),
    list(x = named, dtype = "float32"),
    list(x = matrix(sample(c(1:5, NA), 12, TRUE), 3), dtype = "integer"),
    list(x = one_dim, dtype = "integer"),
    list(x = c(TRUE, NA, FALSE, TRUE), dtype = NULL),
    list(x = rnorm(3000), dtype = "float64")
  )
  for (case in cases) {
    t <- qm_tensor(case$x, case$dtype)
    x <- stored(case$x, if (is.null(case$dtype)) "logical" else case$dtype)
    for (decreasing in c(FALSE, TRUE)) {
      info <- paste(class(x), typeof(x), decreasing)
      expect_identical(base_of(qm_fn("tensor_order")(t, decreasing)), order(x, decreasing = decreasing), info = info)
      expect_identical(base_of(qm_fn("tensor_sort")(t, decreasing)), sort(x, decreasing = decreasing), info = info)
    }
    expect_identical(base_of(qm_fn("tensor_rev")(t)), rev(x))
  }
  # nothing left once the missing values go
  expect_identical(qm_fn("tensor_sort")(qm_tensor(c(a = NA, b = NaN))), sort(c(a = NA, b = NaN)))
  expect_error(qm_fn("tensor_sort")(named), "`x` must be a quillmere tensor.")
  expect_error(qm_fn("tensor_order")(qm_tensor(1), NA), "`decreasing` must be TRUE or FALSE.")
})

test_that("duplicated and unique follow base R, dimnames of 1-d arrays included", {
  x <- c(NA, NaN, -0, 0, 1, NA, NaN, 1, Inf, 0.5)
  one_dim <- array(c(3, 1, 3, NA), dimnames = list(c("p", "q", "r", "s")))
  cases <- list(list(x = x, dtype = "float64"), list(x = x, dtype = "float32"),
                list(x = c(a = 2L, b = NA, c = 2L, d = 5L), dtype = "integer"),
                list(x = one_dim, dtype = "float64"), list(x = c(TRUE, FALSE, NA, TRUE, NA), dtype = NULL))
  for (case in cases) {
    t <- qm_tensor(case$x, case$dtype)
    x <- stored(case$x, if (is.null(case$dtype)) "logical" else case$dtype)
    for (from_last in c(FALSE, TRUE)) {
      expect_identical(base_of(qm_fn("tensor_duplicated")(t, from_last)), duplicated(x, fromLast = from_last))
    }
    expect_identical(base_of(qm_fn("tensor_unique")(t)), unique(x))
  }
  expect_error(qm_fn("tensor_unique")(qm_tensor(matrix(1:4, 2))), "`x` has 2 dimensions: unique\\(\\) of a matrix")
})

test_that("%in% compares in match()'s common type, with tensors or R vectors as the table", {
  x <- c(0.1, NA, NaN, -0, 2, 3.25)
  cases <- list(
    list(x = qm_tensor(x), table = c(NaN, 0, 3.25), reference = x %in% c(NaN, 0, 3.25)),
    list(x = qm_tensor(x), table = qm_tensor(c(NA, 2L)), reference = x %in% c(NA, 2L)),
    # float32 holds 0.1 rounded, which no double 0.1 equals; its NA is a NaN
    list(x = qm_tensor(x, "float32"), table = c(0.1, NA, 2), reference = as_float32(x) %in% c(0.1, NA, 2)),
    list(x = qm_tensor(x, "float32"), table = qm_tensor(c(0.1, NaN), "float32"),
         reference = as_float32(x) %in% as_float32(c(0.1, NaN))),
    list(x = qm_tensor(c(1L, NA, 3L)), table = c(3, 1.5), reference = c(1L, NA, 3L) %in% c(3, 1.5)),
    list(x = qm_tensor(c(TRUE, NA, FALSE)), table = c(1L, NA), reference = c(TRUE, NA, FALSE) %in% c(1L, NA)),
    list(x = qm_tensor(matrix(1:4, 2)), table = integer(), reference = matrix(1:4, 2) %in% integer())
  )
  for (case in cases) expect_identical(base_of(qm_fn("tensor_in")(case$x, case$table)), case$reference)
  expect_error(qm_fn("tensor_in")(qm_tensor(1), "1"), "`table` must be a quillmere tensor or a numeric or logical vector.")
})

test_that("tabulate follows base R, its default nbins and its checks included", {
  bins <- c(2L, NA, 5L, -1L, 2L, 0L, 7L)
  t <- qm_tensor(bins)
  expect_identical(base_of(qm_fn("tensor_tabulate")(t)), tabulate(bins))
  expect_identical(base_of(qm_fn("tensor_tabulate")(t, 3)), tabulate(bins, 3))
  expect_identical(qm_fn("tensor_tabulate")(t, 0L), tabulate(bins, 0L))
  expect_identical(base_of(qm_fn("tensor_tabulate")(qm_tensor(c(2.9, -0.5, 1)))), tabulate(c(2.9, -0.5, 1)))
  expect_identical(base_of(qm_fn("tensor_tabulate")(qm_tensor(c(NA_integer_, NA_integer_)))), tabulate(c(NA_integer_, NA_integer_)))
  expect_error(qm_fn("tensor_tabulate")(qm_tensor(c(TRUE, FALSE))), "'bin' must be numeric or a factor")
  expect_error(qm_fn("tensor_tabulate")(t, -1L), "invalid 'nbin' argument")
})

test_that("median and quantile gather their order statistics and follow base R", {
  set.seed(22)
  cases <- list(
    list(x = c(5, 1, NA, 3, 8, NaN, 2), dtype = "float64"),
    list(x = c(5L, 1L, NA, 3L, 8L, 2L), dtype = "integer"),
    list(x = c(5L, 1L, 3L, 8L, 2L), dtype = "integer"),
    list(x = c(0.1, 0.7, NA, 0.3, 0.35), dtype = "float32"),
    list(x = c(TRUE, FALSE, TRUE), dtype = NULL),
    list(x = c(a = TRUE, b = FALSE), dtype = NULL),
    list(x = c(NA_real_, NaN), dtype = "float64"),
    list(x = rnorm(5001), dtype = "float64")
  )
  probs <- c(0, 0.1, 0.25, 0.5, NA, 0.999, 1)
  for (case in cases) {
    t <- qm_tensor(case$x, case$dtype)
    x <- stored(case$x, if (is.null(case$dtype)) "logical" else case$dtype)
    # float32 tensors keep float32 results
    as_dtype <- if (identical(case$dtype, "float32")) as_float32 else identity
    for (na_rm in c(FALSE, TRUE)) {
      info <- paste(typeof(x), length(x), na_rm)
      expect_identical(base_of(qm_fn("tensor_median")(t, na_rm)), as_dtype(median(x, na.rm = na_rm)), info = info)
      if (na_rm || !anyNA(x)) {
        expect_identical(base_of(qm_fn("tensor_quantile")(t, probs, na_rm)), as_dtype(quantile(x, probs, na.rm = na_rm)),
                         info = info)
      }
    }
  }
  expect_identical(base_of(qm_fn("tensor_quantile")(qm_tensor(1:10), names = FALSE)), quantile(1:10, names = FALSE))
  expect_error(qm_fn("tensor_quantile")(qm_tensor(c(1, NA))), "missing values and NaN's not allowed if 'na.rm' is FALSE")
  expect_error(qm_fn("tensor_quantile")(qm_tensor(1:3), 1.5), "'probs' outside \\[0,1\\]")
})
