# Every exported function, given a wrong argument of any common kind, stops with a message in
# the package's words that names the argument (never R's internal text or a native message
# about a parameter the caller never passed), and leaves no device memory behind.

bad_values <- list(
  null = quote(NULL), list = quote(list(1, 2)), data_frame = quote(data.frame(a = c("x", "y"))),
  factor = quote(factor(c("a", "b"))), character = quote(c("a", "b")), na = quote(NA),
  empty = quote(numeric(0)), fun = quote(sum), matrix_class = quote(Matrix::Matrix(c(1, 0, 0, 2), 2, sparse = TRUE)),
  negative = quote(-1), fraction = quote(1.5), array3 = quote(array(1, c(2, 2, 2))),
  wrong_shape = quote(matrix(1, 3, 5)), true = quote(TRUE)
)

# A valid call per function; each argument in turn is replaced by every bad value. `accepts`
# lists the replacements that are valid input after all, with base R's counterpart.
bad_argument_calls <- list(
  qm_tensor = list(args = list(x = quote(m), dtype = quote("float32")),
                   accepts = list(x = c("na", "negative", "fraction", "array3", "wrong_shape", "true"),  # qm_tensor(<R vector or array>)
                                  dtype = "null")),                                                     # the default type
  qm_cast = list(args = list(x = quote(tm), dtype = quote("float32"))),
  qm_broadcast = list(args = list(x = quote(qm_tensor(c(1, 2))), shape = quote(c(3L, 2L)))),
  qm_reduce = list(args = list(x = quote(tm), dims = quote(1L), keepdim = quote(FALSE), method = quote("sum")),
                   accepts = list(dims = c("null", "empty"), keepdim = "true")),  # NULL or integer(): all dimensions
  qm_validate = list(args = list(x = quote(tm), check_constant = quote(FALSE)), accepts = list(check_constant = "true")),
  qm_release = list(args = list(x = quote(qm_tensor(m)))),
  qm_download = list(args = list(x = quote(qm_sparse(m)))),
  qm_sparse = list(args = list(x = quote(m)),
                   accepts = list(x = c("matrix_class", "wrong_shape"))),
  qm_normalize = list(args = list(x = quote(qm_sparse(m)), margin = quote(1L), target = quote(1), log1p = quote(FALSE)),
                      accepts = list(target = "fraction", log1p = "true")),
  qm_svd = list(args = list(x = quote(m), nu = quote(1L), nv = quote(1L)),
                accepts = list(x = c("matrix_class", "negative", "fraction", "wrong_shape", "true"))),  # svd(-1) is svd(matrix(-1))
  qm_prcomp = list(args = list(x = quote(m), rank. = quote(2L), center = quote(TRUE), scale. = quote(FALSE)),
                   accepts = list(x = c("matrix_class", "wrong_shape"), rank. = "null",  # prcomp(<3 x 5>), all components
                                  center = "true", scale. = "true")),
  qm_dist = list(args = list(x = quote(m), y = quote(m[1:2, ]), metric = quote("euclidean")),
                 accepts = list(x = "matrix_class", y = c("null", "matrix_class"))),  # dist within x; a 2-column Matrix
  qm_knn = list(args = list(x = quote(m), k = quote(1L), metric = quote("euclidean"), block_rows = quote(3L), progress = quote(FALSE)),
                accepts = list(x = c("matrix_class", "wrong_shape"), block_rows = "null", progress = c("null", "true"))),
  qm_kmeans = list(args = list(x = quote(m), centers = quote(1L), iter.max = quote(10L), nstart = quote(1L), tol = quote(1e-8), block_rows = quote(3L)),
                   accepts = list(x = c("matrix_class", "wrong_shape"), tol = "fraction", block_rows = "null")),
  qm_topk = list(args = list(d = quote(as.matrix(dist(m))), rows = quote(1:6), k = quote(2L))),
  qm_matmul_tf32 = list(args = list(a = quote(m), b = quote(t(m)))),
  qm_ifelse = list(args = list(test = quote(qm_tensor(c(TRUE, FALSE))), yes = quote(1), no = quote(2)),
                   accepts = list(yes = c("na", "negative", "fraction", "array3", "wrong_shape", "true"),  # recycled, as ifelse
                                  no = c("na", "negative", "fraction", "array3", "wrong_shape", "true"))),
  # without a tensor among them, the arguments are base R's to judge: only the second varies
  qm_pmax = list(args = list(quote(qm_tensor(c(1, 5))), quote(c(3, 2)), na.rm = quote(FALSE)), vary = c("..2", "na.rm"),
                 accepts = list(..2 = c("na", "negative", "fraction", "array3", "wrong_shape", "true"), na.rm = "true")),
  qm_order = list(args = list(x = quote(qm_tensor(c(3, 1, 2))), decreasing = quote(FALSE)), accepts = list(decreasing = "true")),
  qm_max_col = list(args = list(m = quote(tm), ties.method = quote("first"))),
  qm_memory = list(args = list(reset = quote(FALSE)), accepts = list(reset = "true"))
)

test_that("every exported function names the argument it refuses and leaves nothing allocated", {
  m <- matrix(c(1, 4, 2, 8, 3, 1, 9, 2, 5, 7, 6, 3), 6, 2)
  tm <- qm_tensor(m)
  on.exit(qm_release(tm))
  problems <- character()
  before <- device_memory_state()
  for (fn in names(bad_argument_calls)) {
    entry <- bad_argument_calls[[fn]]
    for (position in seq_along(entry$args)) {
      # an argument of `...` is named by its position, as R names it
      arg <- names(entry$args)[position]
      if (!nzchar(arg)) arg <- paste0("..", position)
      if (!is.null(entry$vary) && !arg %in% entry$vary) next
      for (bad in names(bad_values)) {
        args <- entry$args
        args[position] <- list(bad_values[[bad]])
        call <- as.call(c(as.name(fn), args))
        outcome <- tryCatch({
          utils::capture.output(value <- suppressWarnings(eval(call)))  # progress bars
          if (is_tensor(value) || is_sparse(value)) qm_release(value)
          if (is.list(value)) for (part in value) if (is_tensor(part)) qm_release(part)
          "value"
        }, error = conditionMessage)
        accepted <- bad %in% entry$accepts[[arg]]
        label <- paste(deparse(call, width.cutoff = 500L), collapse = " ")
        if (identical(outcome, "value") && !accepted) problems <- c(problems, paste(label, "returned a value"))
        if (!identical(outcome, "value") && accepted) problems <- c(problems, paste(label, "failed:", outcome))
        if (!identical(outcome, "value") && !grepl(paste0("`", arg, "`"), outcome, fixed = TRUE)) {
          problems <- c(problems, sprintf("%s: \"%s\" does not name `%s`", label, outcome, arg))
        }
      }
    }
  }
  expect_identical(problems, character())
  expect_memory_back(before)
})

test_that("shapes that do not fit are reported with both shapes", {
  m <- matrix(1, 3, 4)
  cases <- list(
    list(quote(qm_matmul_tf32(m, matrix(1, 5, 2))), "`a` (3 x 4) and `b` (5 x 2) are not conformable for `qm_matmul_tf32()`."),
    list(quote(qm_sparse(m) %*% matrix(1, 3, 2)), "`x` (3 x 4) and `y` (3 x 2) are not conformable for `%*%`."),
    list(quote(qm_dist(m, matrix(1, 2, 3))), "`x` (3 x 4) and `y` (2 x 3) must have the same number of columns."),
    list(quote(qm_broadcast(qm_tensor(1:3), c(3L, 2L))),
         "`x` (3) cannot be broadcast to `shape` (3 x 2): each extent of `x`, aligned with the last extents of `shape`, must be 1 or equal to it."),
    list(quote(qm_kmeans(m, matrix(0, 2, 3))), "`centers` (2 x 3) must have the 4 columns of `x` and fewer than its 3 rows."),
    list(quote(qm_knn(m, 3)), "`k` must be a whole number between 1 and 2, not 3 (double)."),
    list(quote(qm_kmeans(m, 2, tol = 0)), "`tol` must be one positive finite number, not 0 (double)."),
    list(quote(qm_prcomp(m, rank. = 0)), "`rank.` must be a whole number at least 1, not 0 (double)."),
    list(quote(qm_kmeans(rbind(m, NA), 2)), "`x` has missing or infinite values in row 4: k-means needs complete rows."),
    list(quote(qm_svd(qm_tensor(rbind(m, Inf)))), "`x` has missing or infinite values: the SVD needs finite values."),
    list(quote(qm_prcomp(rbind(m, NA))), "`x` has missing or infinite values: principal components need finite values."),
    list(quote(qm_kmeans(rbind(m, -Inf, m), 2)), "`x` has missing or infinite values in row 4: k-means needs complete rows."),
    list(quote(qm_sparse(c(1, 2), i = 1:3, j = 1:3)), "`x` must be the numeric values of the 3 triplets (or one value for all), not a double vector of length 2.")
  )
  before <- device_memory_state()
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_memory_back(before)
})
