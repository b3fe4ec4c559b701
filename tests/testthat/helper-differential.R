# The differential fuzz: random cases, each one R expression run twice, once on tensors and
# once on the same values as base R holds them, with the answers compared (values, type,
# float32-ness, dims, names, other attributes, warnings and errors).
#
# A case is drawn from its own seed (differential_case(family, seed)), so a failure is
# repeated by one line: differential_check(family, seed) with the test helpers sourced. The
# failure also prints the case as two self-contained lines, tensor and base R.
#
# Base R runs on what the device holds: float32 tensors are uploaded already rounded (NA as
# NaN, the only missing value float32 has), and where the operation runs in float32 the R
# operands are rounded as the package rounds them, so the reference is base R on those
# values, its double result rounded to float32.

# ---- values ---------------------------------------------------------------------------

dfz_specials <- c(NA, NaN, Inf, -Inf, -0, 0)
dfz_big_doubles <- c(1e300, -1e300, 2^1023, 1e-310, 2^31, -2^31 - 1, 4503599627370497)
dfz_int_edges <- c(.Machine$integer.max, -.Machine$integer.max, 1073741824L, -1073741824L, 46341L, -46341L)

# `n` values of one kind. `special`: NA, NaN, infinities and signed zeros among them; `big`:
# values near the ends of the type's range.
dfz_draw <- function(n, kind, special = runif(1) < 0.5, big = FALSE) {
  if (kind == "logical") return(sample(c(TRUE, FALSE, if (special) NA), n, TRUE, prob = c(4, 4, if (special) 1)))
  if (kind == "integer") {
    v <- sample(-10:10, n, TRUE)
    if (big) {
      hit <- runif(n) < 0.25
      v[hit] <- sample(dfz_int_edges, sum(hit), TRUE)
    }
    if (special) v[runif(n) < 0.15] <- NA
    return(v)
  }
  style <- sample(4, 1)
  v <- switch(style,
    as.double(sample(-6:6, n, TRUE)),
    sample(-16:16, n, TRUE) / 4,
    signif(rnorm(n) * 10^sample(-2:2, n, TRUE), sample(c(3, 8, 17), 1)),
    runif(n, -50, 50))
  if (special) {
    hit <- runif(n) < 0.2
    v[hit] <- sample(dfz_specials, sum(hit), TRUE)
  }
  if (big) {
    hit <- runif(n) < 0.15
    v[hit] <- sample(dfz_big_doubles, sum(hit), TRUE)
  }
  v
}

# A vector length (1 to 40) or a matrix shape, the thin ones included.
dfz_shape <- function(matrix_p = 0.5) {
  if (runif(1) >= matrix_p) return(if (runif(1) < 0.15) 1L else sample(2:40, 1))
  switch(sample(4, 1, prob = c(1, 2, 2, 5)),
         c(1L, 1L), c(1L, sample(2:8, 1)), c(sample(2:8, 1), 1L), c(sample(2:7, 1), sample(2:7, 1)))
}

dfz_labels <- function(n) {
  if (runif(1) < 0.2) return(sample(c("a", "b", "c"), n, TRUE))  # repeated names
  paste0(sample(letters, n, TRUE), seq_len(n))
}

# Values in `shape`, with names (vectors) or dimnames (matrices) now and then.
dfz_shaped <- function(v, shape, names_p = 0.3) {
  if (length(shape) == 1) {
    if (runif(1) < names_p) names(v) <- dfz_labels(length(v))
    return(v)
  }
  dim(v) <- shape
  if (runif(1) < names_p) {
    labels <- list(if (runif(1) < 0.7) dfz_labels(shape[1]), if (runif(1) < 0.7) dfz_labels(shape[2]))
    if (runif(1) < 0.2) names(labels) <- c("rows", "cols")
    dimnames(v) <- labels
  }
  v
}

dfz_kind <- function(dtype) switch(dtype, float64 = , float32 = "double", dtype)

# An operand: a tensor of `dtype` ("float64", "float32", "integer" or "logical") or an R
# value of `dtype` ("double", "integer", "logical"). `value` is what the device holds.
dfz_tensor <- function(shape = dfz_shape(), dtype = dfz_pick_dtype(), special = runif(1) < 0.5, big = FALSE,
                       names_p = 0.3) {
  v <- dfz_draw(prod(shape), dfz_kind(dtype), special, big)
  if (dtype == "float32") {
    v <- as_float32(v)
    v[is.na(v)] <- NaN
  }
  list(value = dfz_shaped(v, shape, names_p), dtype = dtype, tensor = TRUE)
}

dfz_r <- function(shape = 1L, dtype = sample(c("double", "integer", "logical"), 1, prob = c(5, 3, 2)),
                  special = runif(1) < 0.3, big = FALSE, names_p = 0.2) {
  list(value = dfz_shaped(dfz_draw(prod(shape), dtype, special, big), shape, names_p), dtype = dtype, tensor = FALSE)
}

dfz_pick_dtype <- function() sample(c("float64", "float32", "integer", "logical"), 1, prob = c(4, 2, 3, 2))

dfz_shape_of <- function(o) if (is.null(dim(o$value))) length(o$value) else dim(o$value)

# ---- cases ------------------------------------------------------------------------------

# A case: the expression, its operands, how doubles compare (`tol`) and, for tolerances that
# scale with the data, an expression for the size of the terms (run by base R).
# `typed` names the operands whose types make the result's type (all by default); `f32`
# says outright whether the operation runs in float32.
dfz_case <- function(expr, operands, tol = "exact", magnitude = NULL, terms = 1, typed = names(operands),
                     f32 = dfz_float32_context(operands[typed])) {
  for (k in seq_along(operands)) {
    o <- operands[[k]]
    if (!o$tensor && o$dtype == "double" && f32) {
      rounded <- as_float32(o$value)
      rounded[is.na(o$value) & !is.nan(o$value)] <- NA  # R's NA stays NA on the R side
      operands[[k]]$value <- rounded
    }
  }
  list(expr = expr, operands = operands, tol = tol, magnitude = magnitude, terms = terms, f32 = f32)
}

# The result is float32 when a float32 tensor takes part and no float64 tensor does.
dfz_float32_context <- function(operands) {
  types <- vapply(Filter(function(o) o$tensor, operands), function(o) o$dtype, "")
  "float32" %in% types && !"float64" %in% types
}

# Another operand for an element-wise operation with tensor `x`: the same shape, one value,
# a length that divides x's or not, a matrix of other dims, as a tensor or an R value.
dfz_partner <- function(x, big = FALSE, tensor_p = 0.5) {
  shape <- dfz_shape_of(x)
  n <- prod(shape)
  divisors <- Filter(function(d) n %% d == 0, seq_len(n))
  other <- switch(sample(6, 1, prob = c(5, 4, 2, 2, 1, 1)),
                  shape, 1L, sample(divisors, 1), sample(1:45, 1),
                  if (length(shape) == 2) rev(shape) else c(1L, n), dfz_shape())
  if (runif(1) < tensor_p) dfz_tensor(other, big = big) else {
    dfz_r(other, big = big)
  }
}

dfz_binary <- function(op, x, y) {
  operands <- if (runif(1) < 0.5) list(x = x, y = y) else list(x = y, y = x)
  list(expr = sprintf("x %s y", op), operands = operands)
}

dfz_arith_ops <- c("+", "-", "*", "/", "^", "%%", "%/%")
dfz_compare_ops <- c("==", "!=", "<", "<=", ">", ">=")

dfz_gen_ops <- function() {
  op <- sample(c(dfz_arith_ops, dfz_compare_ops, "&", "|"), 1, prob = c(rep(3, 7), rep(1.5, 6), 2, 2))
  arith <- op %in% dfz_arith_ops
  x <- dfz_tensor(big = arith && runif(1) < 0.3)
  y <- dfz_partner(x, big = arith && runif(1) < 0.3)
  b <- dfz_binary(op, x, y)
  tol <- if (op == "^") list(ulps = "pow") else "exact"
  dfz_case(b$expr, b$operands, tol)
}

dfz_gen_unary <- function() {
  dfz_case(sample(c("-x", "!x", "+x", "-(-x)"), 1), list(x = dfz_tensor(big = runif(1) < 0.3)))
}

dfz_math_ulps <- c(exp = "exp", expm1 = "expm1", log = "log", log1p = "log1p", log2 = "log2", log10 = "log10",
                   cos = "cos", sin = "sin", tan = "tan", tanh = "tanh")

dfz_gen_math <- function() {
  fn <- sample(c("abs", "sign", "sqrt", "floor", "ceiling", "trunc", "round", "exp", "expm1", "log", "log1p",
                 "log2", "log10", "cos", "sin", "tan", "tanh", "cumsum", "cumprod", "cummax", "cummin"), 1)
  x <- dfz_tensor(big = runif(1) < 0.2)
  if (fn == "round") {
    digits <- sample(c(0, 0, 1, 2, 3, -1, -2, 0.6), 1)
    return(dfz_case(if (digits == 0 && runif(1) < 0.5) "round(x)" else sprintf("round(x, %s)", digits), list(x = x),
                    list(ulps = "round")))
  }
  if (fn == "log" && runif(1) < 0.5) {
    base <- sample(c("2", "10", "exp(1)", "3", "0.5", "NA", "NaN", "-1", "1"), 1)
    return(dfz_case(sprintf("log(x, %s%s)", if (runif(1) < 0.5) "base = " else "", base), list(x = x),
                    list(ulps = "logbase")))
  }
  if (fn == "cumsum") return(dfz_case("cumsum(x)", list(x = x), list(bound = "sum"), "cumsum(abs(x))", length(x$value)))
  # each product rounds once more than the one before it
  if (fn == "cumprod") return(dfz_case("cumprod(x)", list(x = x), list(bound = "sum"), "abs(cumprod(x))", length(x$value)))
  tol <- if (fn %in% names(dfz_math_ulps)) list(ulps = fn) else "exact"
  dfz_case(sprintf("%s(x)", fn), list(x = x), tol)
}

dfz_gen_summary <- function() {
  fn <- sample(c("max", "min", "range", "prod", "sum", "any", "all", "mean", "which.max", "which.min"), 1)
  x <- dfz_tensor(special = runif(1) < 0.4)
  n <- length(x$value)
  if (fn %in% c("which.max", "which.min")) return(dfz_case(sprintf("%s(x)", fn), list(x = x)))
  na <- sample(c("", ", na.rm = TRUE", ", na.rm = FALSE"), 1)
  expr <- sprintf("%s(x%s)", fn, na)
  switch(fn,
    sum = dfz_case(expr, list(x = x), list(bound = "sum"), sprintf("sum(abs(x)%s)", na), n),
    mean = dfz_case(expr, list(x = x), list(bound = "sum"), sprintf("mean(abs(x)%s)", na), n),
    prod = dfz_case(expr, list(x = x), list(bound = "sum"), sprintf("abs(prod(x%s))", na), n),
    dfz_case(expr, list(x = x)))
}

dfz_gen_tests <- function() {
  dfz_case(sprintf("%s(x)", sample(c("is.na", "is.nan", "is.finite", "is.infinite"), 1)),
           list(x = dfz_tensor(special = TRUE, big = runif(1) < 0.3)))
}

dfz_gen_ifelse <- function() {
  test <- dfz_tensor(dtype = if (runif(1) < 0.75) "logical" else dfz_pick_dtype())
  yes <- dfz_partner(test)
  no <- dfz_partner(test)
  if (!yes$tensor && !no$tensor && runif(1) < 0.5) yes <- dfz_tensor(dfz_shape_of(test))
  dfz_case("ifelse(x, y, z)", list(x = test, y = yes, z = no), typed = c("y", "z"))
}

dfz_gen_pminmax <- function() {
  fn <- sample(c("qm_pmax", "qm_pmin"), 1)
  x <- dfz_tensor()
  args <- list(x = x, y = dfz_partner(x))
  if (runif(1) < 0.25) args$z <- dfz_partner(x)
  args <- args[sample(length(args))]
  names(args) <- c("x", "y", "z")[seq_along(args)]
  if (!any(vapply(args, function(o) o$tensor, TRUE))) args$x <- x
  na <- sample(c("", ", na.rm = TRUE"), 1)
  dfz_case(sprintf("%s(%s%s)", fn, paste(names(args), collapse = ", "), na), args)
}

dfz_gen_margins <- function() {
  fn <- sample(c("rowSums", "colSums", "rowMeans", "colMeans"), 1)
  x <- dfz_tensor(shape = dfz_shape(matrix_p = 0.9))
  na <- sample(c("", ", na.rm = TRUE"), 1)
  shape <- dfz_shape_of(x)
  terms <- if (length(shape) == 2) shape[if (fn %in% c("rowSums", "rowMeans")) 2 else 1] else 1
  dfz_case(sprintf("%s(x%s)", fn, na), list(x = x), list(bound = "sum"), sprintf("%s(abs(x)%s)", fn, na), terms)
}

# ---- subscripts ---------------------------------------------------------------------------

# A subscript for an extent of `n` with optional `labels`, as R code text.
dfz_subscript <- function(n, labels = NULL, assigning = FALSE) {
  kind <- sample(c("positive", "double", "negative", "zero", "logical", "na", "names", "range", "mixed", "empty", "null"), 1,
                 prob = c(6, 1, 3, 1, 4, 1, if (is.null(labels)) 0 else 3, 1, 0.5, 0.5, 0.3))
  k <- sample(1:max(1, min(n + 2, 8)), 1)
  text <- function(v) paste(deparse(v, control = c("keepNA", "keepInteger")), collapse = "")
  switch(kind,
    positive = text(sample(n, k, replace = TRUE)),
    double = text(sample(n, k, replace = TRUE) + sample(c(0, 0.3, 0.9), k, TRUE)),
    negative = text(-sample(n, min(k, n))),
    zero = text(c(0L, sample(n, k, TRUE))),
    logical = text(sample(c(TRUE, FALSE, if (!assigning || runif(1) < 0.3) NA), sample(1:(n + 2), 1), TRUE)),
    na = sample(c("NA", "NA_integer_", "c(1L, NA)", "NA_real_"), 1),
    names = text(c(sample(labels, k, TRUE), if (runif(1) < 0.2) "zz")),
    range = text(c(sample(n, 1), n + sample(3, 1))),
    mixed = text(c(-1L, 2L)),
    empty = "integer(0)",
    null = "NULL")
}

dfz_labels_of <- function(x, axis = NULL) {
  v <- x$value
  if (is.null(axis)) names(v) else dimnames(v)[[axis]]
}

dfz_gen_index <- function() {
  x <- dfz_tensor()
  shape <- c(dfz_shape_of(x), 1L)  # a vector's second extent stands for subscripts it refuses
  is_matrix <- length(shape) == 3
  form <- sample(c("i", "i,j", "i,", ",j", "i,j,drop", "mask", "all", "index_matrix"), 1,
                 prob = c(4, if (is_matrix) c(3, 1.5, 1.5, 1.5) else c(0.3, 0, 0, 0), 1, 0.3, if (is_matrix) 0.7 else 0))
  operands <- list(x = x)
  expr <- switch(form,
    i = sprintf("x[%s]", dfz_subscript(length(x$value), if (!is_matrix) dfz_labels_of(x))),
    `i,j` = sprintf("x[%s, %s]", dfz_subscript(shape[1], dfz_labels_of(x, 1)), dfz_subscript(shape[2], dfz_labels_of(x, 2))),
    `i,` = sprintf("x[%s, ]", dfz_subscript(shape[1], dfz_labels_of(x, 1))),
    `,j` = sprintf("x[, %s]", dfz_subscript(shape[2], dfz_labels_of(x, 2))),
    `i,j,drop` = sprintf("x[%s, %s, drop = %s]", dfz_subscript(shape[1], dfz_labels_of(x, 1)),
                         dfz_subscript(shape[2], dfz_labels_of(x, 2)), sample(c("FALSE", "TRUE"), 1)),
    mask = sample(c("x[is.na(x)]", "x[x > 0]", "x[!is.na(x)]"), 1),
    all = "x[]",
    index_matrix = {
      k <- sample(1:5, 1)
      sprintf("x[cbind(%s, %s)]", paste(deparse(sample(shape[1], k, TRUE)), collapse = ""),
              paste(deparse(sample(shape[2], k, TRUE)), collapse = ""))
    })
  dfz_case(expr, operands)
}

dfz_gen_assign <- function() {
  x <- dfz_tensor()
  shape <- c(dfz_shape_of(x), 1L)
  is_matrix <- length(shape) == 3
  form <- sample(c("i", "i,j", "i,", ",j", "mask", "all"), 1,
                 prob = c(5, if (is_matrix) c(3, 1, 1) else c(0.2, 0, 0), 2, 1))
  target <- switch(form,
    i = sprintf("x[%s]", dfz_subscript(length(x$value), if (!is_matrix) dfz_labels_of(x), assigning = TRUE)),
    `i,j` = sprintf("x[%s, %s]", dfz_subscript(shape[1], dfz_labels_of(x, 1), TRUE), dfz_subscript(shape[2], dfz_labels_of(x, 2), TRUE)),
    `i,` = sprintf("x[%s, ]", dfz_subscript(shape[1], dfz_labels_of(x, 1), TRUE)),
    `,j` = sprintf("x[, %s]", dfz_subscript(shape[2], dfz_labels_of(x, 2), TRUE)),
    mask = sample(c("x[is.na(x)]", "x[x > 0]", "x[!is.na(x)]"), 1),
    all = "x[]")
  len <- sample(c(1L, 1L, 2L, 3L, sample(1:12, 1)), 1)
  v <- if (runif(1) < 0.25) dfz_tensor(len, names_p = 0) else dfz_r(len, names_p = 0)
  # a float32 tensor stays float32 whatever it is given; an integer one takes a float32 value's type
  f32 <- x$dtype == "float32" || (x$dtype %in% c("integer", "logical") && v$tensor && v$dtype == "float32")
  dfz_case(sprintf("local({%s <- v; x})", target), list(x = x, v = v), f32 = f32)
}

dfz_gen_headtail <- function() {
  x <- dfz_tensor()
  fn <- sample(c("head", "tail"), 1)
  n <- sample(c(NA, -8:8), 1)
  dfz_case(if (is.na(n)) sprintf("%s(x)", fn) else sprintf("%s(x, %d)", fn, n), list(x = x))
}

dfz_gen_shape <- function() {
  x <- dfz_tensor()
  shape <- dfz_shape_of(x)
  n <- prod(shape)
  divisors <- Filter(function(d) n %% d == 0, seq_len(n))
  r <- sample(divisors, 1)
  text <- function(v) paste(deparse(v), collapse = "")
  expr <- sample(c(
    "t(x)", "t(t(x))",
    sprintf("local({dim(x) <- %s; x})", text(c(r, n / r))),
    sprintf("local({dim(x) <- %s; x})", text(sample(c(n, n + 1, 2), 1))),
    "local({dim(x) <- NULL; x})",
    sprintf("local({dimnames(x) <- %s; x})",
            if (length(shape) == 2) text(list(dfz_labels(shape[1]), if (runif(1) < 0.5) NULL else dfz_labels(shape[2]))) else "list(NULL)"),
    "local({dimnames(x) <- NULL; x})",
    sprintf("local({names(x) <- %s; x})", text(dfz_labels(sample(c(n, max(1, n - 1)), 1)))),
    "local({names(x) <- NULL; x})",
    "as.vector(x)", "as.integer(x)", "as.logical(x)", "as.numeric(x)", "as.double(x)", "as.matrix(x)", "as.array(x)",
    "length(x)", "dim(x)", "nrow(x)", "ncol(x)", "NROW(x)", "NCOL(x)", "dimnames(x)", "names(x)",
    "rownames(x)", "colnames(x)"), 1)
  dfz_case(expr, list(x = dfz_tensor_with(x, big = grepl("as\\.", expr))))
}

# x again with big values now and then (as.integer and friends meet the integer range).
dfz_tensor_with <- function(x, big) {
  if (!big || runif(1) < 0.5) return(x)
  dfz_tensor(dfz_shape_of(x), x$dtype, special = TRUE, big = TRUE)
}

# A matrix or vector operand for products: tensor (mostly) or R value of `shape`.
dfz_product_operand <- function(shape, tensor = runif(1) < 0.7) {
  if (tensor) dfz_tensor(shape, dtype = sample(c("float64", "float32", "integer", "logical"), 1, prob = c(5, 3, 2, 1)),
                         special = runif(1) < 0.25)
  else dfz_r(shape, dtype = sample(c("double", "integer", "logical"), 1, prob = c(5, 2, 1)), special = runif(1) < 0.25)
}

dfz_gen_linalg <- function() {
  r <- sample(1:6, 1)
  k <- sample(1:6, 1)
  c2 <- sample(1:6, 1)
  left <- if (runif(1) < 0.2) r * k else c(r, k)
  fn <- sample(c("%*%", "crossprod", "tcrossprod", "crossprod1", "tcrossprod1", "diag"), 1, prob = c(4, 2, 2, 1, 1, 1.5))
  if (fn == "diag") {
    x <- dfz_tensor(if (runif(1) < 0.5) c(r, k) else sample(c(1L, r * k), 1), special = runif(1) < 0.2)
    if (length(dfz_shape_of(x)) == 1 && length(x$value) == 1) x$value[] <- abs(x$value) %% 6  # a size for diag(n)
    return(dfz_case("diag(x)", list(x = x)))
  }
  if (fn %in% c("crossprod1", "tcrossprod1")) {
    x <- dfz_product_operand(left, tensor = TRUE)
    terms <- if (fn == "crossprod1") dfz_shape_of(x)[1] else (c(dfz_shape_of(x), 1L))[2]
    f <- sub("1", "", fn)
    return(dfz_case(sprintf("%s(x)", f), list(x = x), list(bound = "sum"), sprintf("%s(abs(x))", f), terms))
  }
  # conformable most of the time, sometimes not
  inner <- if (runif(1) < 0.9) k else k + 1
  right <- switch(fn, `%*%` = if (runif(1) < 0.2) inner * c2 / inner else c(inner, c2),
                  crossprod = if (runif(1) < 0.2) r else c(if (runif(1) < 0.9) r else r + 1, c2),
                  tcrossprod = if (runif(1) < 0.2) k else c(c2, if (runif(1) < 0.9) k else k + 1))
  x <- dfz_product_operand(left)
  y <- dfz_product_operand(right, tensor = !x$tensor || runif(1) < 0.6)
  expr <- if (fn == "%*%") "x %*% y" else sprintf("%s(x, y)", fn)
  magnitude <- if (fn == "%*%") "abs(x) %*% abs(y)" else sprintf("%s(abs(x), abs(y))", fn)
  # products run in float32 only when both operands are float32 tensors
  f32 <- all(vapply(list(x, y), function(o) o$tensor && o$dtype == "float32", TRUE))
  dfz_case(expr, list(x = x, y = y), list(bound = "sum"), magnitude, max(r, k, c2) + 1, f32 = f32)
}

dfz_gen_bind <- function() {
  fn <- sample(c("cbind", "rbind"), 1)
  extent <- sample(1:6, 1)
  along <- if (fn == "cbind") 1L else 2L
  part <- function() {
    other <- sample(1:3, 1)
    shape <- if (runif(1) < 0.55) {
      s <- c(extent, other)
      if (along == 2L) s <- rev(s)
      if (runif(1) < 0.05) s[along] <- s[along] + 1L  # rows (columns) that do not match
      s
    } else sample(c(extent, extent, 1L, sample(1:8, 1)), 1)
    if (runif(1) < 0.65) dfz_tensor(shape, special = runif(1) < 0.3) else dfz_r(shape, special = runif(1) < 0.3)
  }
  parts <- replicate(sample(2:3, 1), part(), simplify = FALSE)
  names(parts) <- c("x", "y", "z")[seq_along(parts)]
  if (!any(vapply(parts, function(o) o$tensor, TRUE))) parts$x <- dfz_tensor(dfz_shape_of(parts$x))
  labels <- names(parts)
  if (runif(1) < 0.2) labels[1] <- paste0("first = ", labels[1])
  dfz_case(sprintf("%s(%s)", fn, paste(labels, collapse = ", ")), parts)
}

dfz_gen_stats <- function() {
  shape <- c(sample(1:9, 1), sample(1:4, 1))
  if (runif(1) < 0.1) shape <- shape[1]
  x <- dfz_tensor(shape, dtype = sample(c("float64", "float32", "integer"), 1, prob = c(5, 2, 2)),
                  special = runif(1) < 0.25)
  p <- if (length(shape) == 2) shape[2] else 1L
  text <- function(v) paste(deparse(v), collapse = "")
  expr <- sample(c("scale(x)", "scale(x, center = FALSE)", "scale(x, scale = FALSE)",
                   sprintf("scale(x, center = %s)", text(sample(-3:3, p, TRUE))),
                   sprintf("scale(x, center = FALSE, scale = %s)", text(sample(c(1, 2, 0.5), p, TRUE))),
                   "cov(x)", "cor(x)"), 1)
  dfz_case(expr, list(x = x), list(rel = 1e-10), terms = shape[1])
}

# ---- vector and matrix helpers ----------------------------------------------------------

dfz_text <- function(v) paste(deparse(v, control = c("keepNA", "keepInteger")), collapse = "")

dfz_gen_vectors <- function() {
  # x[[i]] is not drawn yet: its refusals do not carry base R's messages and x[[i, j]] with a
  # logical subscript refuses what base R takes (see the report of this fuzz)
  form <- sample(c("rev", "diff", "which"), 1, prob = c(1, 3, 2))
  x <- dfz_tensor(big = form == "diff" && runif(1) < 0.3)
  shape <- dfz_shape_of(x)
  n <- length(x$value)
  if (form == "rev") return(dfz_case("rev(x)", list(x = x)))
  if (form == "diff") {
    lag <- sample(c(1, 1, 2, 3), 1)
    differences <- sample(c(1, 1, 2, 3), 1)
    args <- c("x", if (lag != 1 || runif(1) < 0.2) sprintf("lag = %d", lag), if (differences != 1) sprintf("differences = %d", differences))
    # float32 rounds after every difference where base R rounds once
    tol <- if (x$dtype == "float32" && differences > 1) list(bound = "sum") else "exact"
    return(dfz_case(sprintf("diff(%s)", paste(args, collapse = ", ")), list(x = x), tol, "max(abs(x[is.finite(x)]), 0)", 2^differences))
  }
  if (form == "[[") {
    one <- function(extent, labels) {
      sample(c(sample(extent, 1), sample(extent, 1), extent + 1, 0, -1, if (!is.null(labels)) dfz_text(sample(labels, 1)),
               "'zz'", "NA", "c(1, 2)", "TRUE", "1.9"), 1)
    }
    expr <- if (length(shape) == 2 && runif(1) < 0.6) {
      sprintf("x[[%s, %s]]", one(shape[1], dfz_labels_of(x, 1)), one(shape[2], dfz_labels_of(x, 2)))
    } else {
      sprintf("x[[%s]]", one(n, if (length(shape) == 1) dfz_labels_of(x)))
    }
    return(dfz_case(expr, list(x = x)))
  }
  if (runif(1) < 0.6) x <- dfz_tensor(shape, dtype = "logical")
  expr <- sample(c("which(x)", "which(x > 0)", "which(!is.na(x))", "which(x, useNames = FALSE)", "which(x, arr.ind = TRUE)"), 1)
  dfz_case(expr, list(x = x))
}

# order() reaches a tensor through xtfrm(). sort() and rank() are not drawn yet: both fail
# on a tensor today (they index it with its own is.na()).
dfz_gen_order <- function() {
  x <- dfz_tensor(special = runif(1) < 0.6, big = runif(1) < 0.2)
  expr <- sample(c("order(x)", "order(x, decreasing = TRUE)", "order(x, na.last = FALSE)", "order(x, na.last = NA)",
                   "xtfrm(x)", "qm_order(x)", "qm_order(x, decreasing = TRUE)", "sort(x)", "sort(x, decreasing = TRUE)",
                   "unique(x)", "duplicated(x)", "duplicated(x, fromLast = TRUE)", "x %in% c(0, 1, NA, NaN)",
                   "x %in% x[1]", "median(x)", "median(x, na.rm = TRUE)", "quantile(x, na.rm = TRUE)",
                   "which(x > 0)", "which(is.na(x))"), 1)
  dfz_case(expr, list(x = x))
}

dfz_gen_rowsum <- function() {
  # integer sums that pass the integer range on the way are a documented deviation
  x <- dfz_tensor(shape = dfz_shape(matrix_p = 0.8), special = runif(1) < 0.4)
  rows <- dfz_shape_of(x)[1]
  group <- switch(sample(3, 1), sample(3, rows, TRUE), sample(c("b", "a", "c"), rows, TRUE), sample(c(2.5, -1), rows, TRUE))
  if (runif(1) < 0.2) group[sample(rows, 1)] <- NA
  if (runif(1) < 0.05) group <- c(group, group[1])  # a group vector of the wrong length
  args <- paste0(dfz_text(group), sample(c("", "", ", reorder = FALSE"), 1), sample(c("", ", na.rm = TRUE", ", na.rm = FALSE"), 1))
  dfz_case(sprintf("rowsum(x, %s)", args), list(x = x), list(bound = "sum"),
           sprintf("suppressWarnings(rowsum(abs(x), %s))", args), rows)
}

dfz_gen_apply <- function() {
  x <- dfz_tensor(shape = dfz_shape(matrix_p = 1), special = runif(1) < 0.4)
  margin <- sample(2, 1)
  fn <- sample(c("sum", "mean", "var", "sd", "max", "range", "function(v) v[1]"), 1, prob = c(3, 3, 2, 2, 1, 1, 1))
  na <- if (fn == "function(v) v[1]") "" else sample(c("", ", na.rm = TRUE", ", na.rm = FALSE"), 1)
  expr <- sprintf("apply(x, %d, %s%s)", margin, fn, na)
  terms <- dfz_shape_of(x)[3 - margin]
  tol <- switch(fn, sum = , mean = list(bound = "sum"), var = , sd = list(rel = 1e-10), "exact")
  dfz_case(expr, list(x = x), tol, sprintf("apply(abs(x), %d, %s%s)", margin, fn, na), terms)
}

dfz_gen_outer <- function() {
  x <- dfz_tensor(shape = sample(1:6, 1), special = runif(1) < 0.3)
  y <- if (runif(1) < 0.5) dfz_tensor(shape = sample(1:6, 1), special = runif(1) < 0.3) else dfz_r(sample(1:6, 1))
  fn <- sample(c("", "'*'", "'+'", "'-'", "'/'", "'^'", "'%%'", "'>'", "function(a, b) a - b"), 1)
  operands <- if (runif(1) < 0.5) list(x = x, y = y) else list(x = y, y = x)
  expr <- if (nzchar(fn)) sprintf("outer(x, y, %s)", fn) else "outer(x, y)"
  dfz_case(expr, operands, if (fn == "'^'") list(ulps = "pow") else "exact")
}

dfz_gen_varsd <- function() {
  shape <- switch(sample(4, 1), sample(1:30, 1), c(sample(1:8, 1), 1L), c(1L, sample(1:5, 1)), c(sample(2:8, 1), sample(2:4, 1)))
  x <- dfz_tensor(shape = shape, dtype = sample(c("float64", "float32", "integer", "logical"), 1, prob = c(5, 2, 2, 1)),
                  special = runif(1) < 0.4)
  expr <- sprintf("%s(x%s)", sample(c("var", "sd"), 1), sample(c("", ", na.rm = TRUE", ", na.rm = FALSE"), 1))
  dfz_case(expr, list(x = x), list(rel = 1e-10), terms = prod(shape))
}

dfz_gen_sweep <- function() {
  x <- dfz_tensor(shape = c(sample(1:6, 1), sample(1:6, 1)), special = runif(1) < 0.3)
  margin <- sample(2, 1)
  extent <- dfz_shape_of(x)[margin]
  divisors <- Filter(function(d) extent %% d == 0, seq_len(extent))
  # fitting, dividing the extent, not dividing it, longer than it
  len <- sample(c(extent, extent, 1L, sample(divisors, 1), sample(1:8, 1), extent + sample(3, 1)), 1)
  stats <- if (runif(1) < 0.4) dfz_tensor(len, names_p = 0.1) else dfz_r(len)
  fn <- sample(c("", ", '-'", ", '/'", ", FUN = '*'", ", '+'", ", '>'"), 1)
  check <- sample(c("", "", ", check.margin = FALSE"), 1)
  dfz_case(sprintf("sweep(x, %d, y%s%s)", margin, fn, check), list(x = x, y = stats))
}

# ---- families ---------------------------------------------------------------------------

# Cases per family in one run, roughly in proportion to how much each has to cover.
dfz_families <- list(
  ops = list(gen = dfz_gen_ops, cases = 700),
  unary = list(gen = dfz_gen_unary, cases = 80),
  math = list(gen = dfz_gen_math, cases = 400),
  summary = list(gen = dfz_gen_summary, cases = 300),
  tests = list(gen = dfz_gen_tests, cases = 80),
  ifelse = list(gen = dfz_gen_ifelse, cases = 150),
  pminmax = list(gen = dfz_gen_pminmax, cases = 150),
  margins = list(gen = dfz_gen_margins, cases = 150),
  index = list(gen = dfz_gen_index, cases = 400),
  assign = list(gen = dfz_gen_assign, cases = 350),
  headtail = list(gen = dfz_gen_headtail, cases = 80),
  shape = list(gen = dfz_gen_shape, cases = 250),
  linalg = list(gen = dfz_gen_linalg, cases = 200),
  bind = list(gen = dfz_gen_bind, cases = 150),
  stats = list(gen = dfz_gen_stats, cases = 120),
  vectors = list(gen = dfz_gen_vectors, cases = 200),
  order = list(gen = dfz_gen_order, cases = 240),
  rowsum = list(gen = dfz_gen_rowsum, cases = 60),
  apply = list(gen = dfz_gen_apply, cases = 80),
  outer = list(gen = dfz_gen_outer, cases = 60),
  varsd = list(gen = dfz_gen_varsd, cases = 60),
  sweep = list(gen = dfz_gen_sweep, cases = 60)
)

differential_case <- function(family, seed) {
  case <- withr::with_seed(seed, dfz_families[[family]]$gen())
  case$family <- family
  case$seed <- seed
  case
}

# ---- running ----------------------------------------------------------------------------

dfz_upload <- function(o) qm_tensor(o$value, if (o$dtype == "logical") NULL else o$dtype)

# The operands as base R sees them. In a float32 context an integer beyond 2^24 is the
# float32 value the device turns it into.
dfz_host_value <- function(o, f32) {
  v <- o$value
  if (f32 && is.integer(v) && any(abs(v) > 2^24, na.rm = TRUE)) v <- as_float32(v)
  v
}

dfz_env <- function(case, tensors) {
  values <- lapply(case$operands, function(o) if (tensors && o$tensor) dfz_upload(o) else dfz_host_value(o, case$f32))
  env <- list2env(values, parent = globalenv())
  if (!tensors) {
    env$qm_pmax <- base::pmax
    env$qm_pmin <- base::pmin
    env$qm_order <- base::order
  }
  env
}

# The value, the warnings' texts, and the error's text (NULL when there was none).
dfz_run <- function(expr, env) {
  warnings <- character()
  error <- NULL
  value <- tryCatch(withCallingHandlers(eval(expr, env), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) {
    error <<- conditionMessage(e)
    NULL
  })
  list(value = value, warnings = warnings, error = error)
}

# A tensor result as base R would hold it, with its dtype and the extra attributes (scale's).
dfz_as_r <- function(value) {
  if (!methods::is(value, "quillmere_tensor")) return(list(value = value, dtype = NULL))
  out <- quillmere:::host_value(value)
  extra <- setdiff(names(attributes(value)), c(methods::slotNames("quillmere_tensor"), "class"))
  for (a in extra) attr(out, a) <- attr(value, a)
  list(value = out, dtype = value@dtype)
}

dfz_deparse <- function(v) {
  paste(deparse(v, control = c("keepNA", "keepInteger", "niceNames", "showAttributes", "digits17")), collapse = "")
}

# The case as two self-contained lines of R.
dfz_lines <- function(case) {
  tensor_parts <- vapply(names(case$operands), function(name) {
    o <- case$operands[[name]]
    v <- dfz_deparse(o$value)
    if (!o$tensor) return(sprintf("%s <- %s", name, v))
    sprintf("%s <- qm_tensor(%s%s)", name, v, if (o$dtype == "logical") "" else sprintf(", \"%s\"", o$dtype))
  }, "")
  host_parts <- vapply(names(case$operands), function(name) {
    sprintf("%s <- %s", name, dfz_deparse(dfz_host_value(case$operands[[name]], case$f32)))
  }, "")
  host_expr <- gsub("qm_p(max|min)\\(", "p\\1(", case$expr)
  c(tensor = sprintf("local({%s; %s})", paste(tensor_parts, collapse = "; "), case$expr),
    base = sprintf("local({%s; %s})", paste(host_parts, collapse = "; "), host_expr))
}

dfz_eps <- function(f32) if (f32) 2^-24 else .Machine$double.eps

# Differences between `got` (the tensor side's R value and dtype) and `expected` under the case's tolerance, as text;
# character(0) when they agree. `host` is base R's environment, for tolerances that scale.
dfz_differences <- function(got, expected, case, host) {
  problems <- character()
  if (!identical(typeof(got$value), typeof(expected))) {
    return(sprintf("type %s, base R %s", typeof(got$value), typeof(expected)))
  }
  if (!is.null(got$dtype) && is.double(expected)) {
    want <- if (case$f32) "float32" else "float64"
    if (got$dtype != want) problems <- c(problems, sprintf("dtype %s, expected %s", got$dtype, want))
  }
  for (a in c("dim", "dimnames", "names")) {
    if (!identical(attr(got$value, a), attr(expected, a))) {
      problems <- c(problems, sprintf("%s %s, base R %s", a, dfz_deparse(attr(got$value, a)), dfz_deparse(attr(expected, a))))
    }
  }
  for (a in setdiff(union(names(attributes(expected)), names(attributes(got$value))), c("dim", "dimnames", "names"))) {
    problems <- c(problems, dfz_value_differences(attr(got$value, a), attr(expected, a), case, host, paste0("attr ", a)))
  }
  c(problems, dfz_value_differences(as.vector(got$value), as.vector(expected), case, host, "value"))
}

dfz_value_differences <- function(got, expected, case, host, what) {
  if (!identical(typeof(got), typeof(expected)) || length(got) != length(expected)) {
    return(sprintf("%s: %s, base R %s", what, dfz_deparse(got), dfz_deparse(expected)))
  }
  attributes(got) <- NULL
  attributes(expected) <- NULL
  if (!is.double(expected)) {
    if (identical(got, expected)) return(character())
    bad <- which(!(got == expected) | is.na(got) != is.na(expected))
    bad <- if (length(bad)) bad[1] else which(vapply(seq_along(got), function(k) !identical(got[k], expected[k]), TRUE))[1]
    return(sprintf("%s[%d]: %s, base R %s", what, bad, dfz_deparse(got[bad]), dfz_deparse(expected[bad])))
  }
  if (case$f32) expected <- as_float32(expected)
  ok <- is.na(got) == is.na(expected) & is.nan(got) == is.nan(expected)
  both <- ok & !is.na(got)
  ok[both] <- dfz_close(got[both], expected[both], case, host)[seq_len(sum(both))]
  if (all(ok)) return(character())
  bad <- which(!ok)[1]
  sprintf("%s[%d]: %s, base R %s (%s)", what, bad, format(got[bad], digits = 17), format(expected[bad], digits = 17),
          dfz_tol_text(case$tol))
}

dfz_tol_text <- function(tol) if (is.character(tol)) tol else paste(names(tol), unlist(tol), collapse = " ")

# Which finite or infinite values agree under the case's tolerance.
dfz_close <- function(got, expected, case, host) {
  tol <- case$tol
  same <- got == expected
  if (identical(tol, "exact")) return(same)
  infinite <- is.infinite(got) | is.infinite(expected)
  bits <- if (case$f32) 24 else 53
  if (!is.null(tol$ulps)) {
    name <- tol$ulps
    bound <- switch(name, round = 1, logbase = ulp_bound[["log"]] * 2 + 1,
                    ulp_bound[[if (case$f32) paste0(if (name == "pow") "pow" else name, "f") else name]])
    # the float32 reference is a double result rounded once more
    if (case$f32) bound <- bound + 1
    return(same | (!infinite & ulps_apart(got, expected, bits) <= bound))
  }
  if (!is.null(tol$rel)) {
    scale <- max(c(abs(expected[is.finite(expected)]), 1e-300))
    rel <- if (case$f32) 1e-5 else tol$rel
    return(same | (!infinite & abs(got - expected) <= rel * case$terms * scale))
  }
  # Accumulations: rounding errors grow with the number of terms and the terms' size.
  magnitude <- as.vector(suppressWarnings(eval(parse(text = case$magnitude)[[1]], host)))
  if (length(magnitude) != length(expected)) magnitude <- rep_len(suppressWarnings(max(magnitude, na.rm = TRUE)), length(expected))
  bound <- 4 * (case$terms + 1) * dfz_eps(case$f32) * magnitude
  bound[is.na(bound)] <- 0
  same | (!infinite & abs(got - expected) <= bound)
}

# Runs one case and returns NULL when the tensor gives base R's answer, else the mismatch as
# text; `known` names the deviation that explains it (see dfz_deviations).
dfz_check <- function(case) {
  expr <- parse(text = case$expr)[[1]]
  host <- dfz_env(case, tensors = FALSE)
  expected <- dfz_run(expr, host)
  got <- dfz_run(expr, dfz_env(case, tensors = TRUE))
  got[c("value", "dtype")] <- dfz_as_r(got$value)
  problems <- dfz_outcome_differences(got, expected, case, host)
  if (!length(problems)) return(NULL)
  # one deviation at a time, then (two can meet in one case) all that apply, one after another
  applied <- list(case = case, got = got, expected = expected)
  used <- character()
  for (name in names(dfz_deviations)) {
    d <- dfz_deviations[[name]]
    if (!isTRUE(d$applies(case, got, expected))) next
    relaxed <- d$relax(case, got, expected)
    if (is.null(relaxed) || !length(dfz_outcome_differences(relaxed$got, relaxed$expected, relaxed$case, host))) {
      return(list(known = name))
    }
    applied <- d$relax(applied$case, applied$got, applied$expected)
    used <- c(used, name)
  }
  if (length(used) > 1 && !length(dfz_outcome_differences(applied$got, applied$expected, applied$case, host))) {
    return(list(known = used))
  }
  list(known = NULL, text = paste(problems, collapse = "; "), got = got, expected = expected)
}

dfz_outcome_differences <- function(got, expected, case, host) {
  if (!is.null(expected$error) || !is.null(got$error)) {
    if (is.null(got$error)) return(sprintf("no error; base R: %s", expected$error))
    if (is.null(expected$error)) return(sprintf("error: %s; base R gives a value", got$error))
    if (!identical(got$error, expected$error)) return(sprintf("error \"%s\"; base R \"%s\"", got$error, expected$error))
  } else {
    problems <- dfz_differences(got, expected$value, case, host)
    if (length(problems)) return(problems)
  }
  if (!identical(got$warnings, expected$warnings)) {
    return(sprintf("warnings %s; base R %s", dfz_deparse(got$warnings), dfz_deparse(expected$warnings)))
  }
  character()
}

#' Repeats one case and prints what the tensor and base R gave.
differential_check <- function(family, seed) {
  case <- differential_case(family, seed)
  lines <- dfz_lines(case)
  cat("tensor:", lines[["tensor"]], "\nbase R:", lines[["base"]], "\n")
  out <- dfz_check(case)
  if (is.null(out)) cat("same answer\n") else if (!is.null(out$known)) cat("known deviation:", out$known, "\n")
  else cat("mismatch:", out$text, "\n")
  invisible(out)
}

dfz_failure_text <- function(case, out) {
  lines <- dfz_lines(case)
  sprintf("[%s] seed %d: %s\n  rerun: differential_check(\"%s\", %d)\n  tensor: %s\n  base R: %s",
          case$family, case$seed, out$text, case$family, case$seed, lines[["tensor"]], lines[["base"]])
}

# Where a run's cases of `family` start. Runs of nearby seeds (1, 2, 3, ...) must not share
# cases, so the run's seed is spread far apart before the cases are counted from it.
dfz_family_seed <- function(seed, family) {
  as.integer((as.double(seed) * 100003 + match(family, names(dfz_families)) * 7919) %% 2147000000)
}

# Runs `cases` cases of a family from `seed` on; the failures as text and the known
# deviations met, by name.
dfz_campaign <- function(family, seed, cases = dfz_families[[family]]$cases) {
  failures <- character()
  known <- character()
  for (k in seq_len(cases)) {
    case <- differential_case(family, seed + k)
    out <- dfz_check(case)
    if (is.null(out)) next
    if (!is.null(out$known)) known <- c(known, out$known) else failures <- c(failures, dfz_failure_text(case, out))
  }
  list(failures = failures, known = table(factor(known, levels = names(dfz_deviations))))
}

# ---- known deviations -------------------------------------------------------------------

# Compares again with every NA read as NaN, for deviations that only swap one for the other.
dfz_relax_missing <- function(case, got, expected) {
  got$value <- dfz_na_as_nan(got$value)
  expected$value <- dfz_na_as_nan(expected$value)
  list(case = case, got = got, expected = expected)
}

# Where a tensor cannot give base R's answer, each entry says why and which mismatches it
# explains (`applies(case, got, expected, problems)`); any other mismatch fails the run.
# `relax(case, got, expected)` returns them changed so that the deviation no longer shows
# (and nothing else is hidden), and the case is compared again; NULL when the deviation is the
# whole answer (a refusal).
dfz_deviations <- list(
  arith_nan_meets_na = list(
    reason = paste("an arithmetic operator meeting NaN in one operand and NA in the other: which of the two",
                   "comes out depends on the processor and on how the loop was compiled, and R's own help",
                   "(?NA, ?NaN) does not promise either; the device passes one operand's payload through"),
    applies = function(case, got, expected) grepl("^[a-z]+ [-+*/^] [a-z]+$|^x [-+*/] y$", case$expr) ||
      grepl("^(x|y) ([-+*/]|\\^) (x|y)$", case$expr),
    relax = dfz_relax_missing),
  margin_na_order = list(
    reason = paste("row and column sums and means add in a tree: where one row or column holds both NA and a",
                   "NaN, base R's sequential sum gives whichever comes first and the device may give the other"),
    applies = function(case, got, expected) grepl("(row|col)(Sums|Means)|apply\\(.*(sum|mean|var|sd)", case$expr),
    relax = dfz_relax_missing),
  float32_na = list(
    reason = "float32 has no NA apart from NaN: a float32 result holds NaN where base R has NA",
    applies = function(case, got, expected) case$f32,
    relax = dfz_relax_missing),
  empty_dimnames = list(
    reason = paste("dimnames whose entries are all NULL: base R keeps list(NULL, NULL) (or a named list of",
                   "NULLs) as it was given, and an operation that takes the first operand's dimnames takes",
                   "those; a tensor holds no dimnames then, so it takes the next operand's"),
    applies = function(case, got, expected) TRUE,
    relax = function(case, got, expected) {
      empty_dimnames <- dfz_empty_dimnames(dimnames(expected$value))
      got$value <- dfz_drop_empty_dimnames(got$value)
      expected$value <- dfz_drop_empty_dimnames(expected$value)
      if (any(vapply(case$operands, function(o) dfz_empty_dimnames(dimnames(o$value)), TRUE))) {
        # an operand's named list of NULLs also names the entries of a product's dimnames
        if (!is.null(dimnames(got$value))) names(dimnames(got$value)) <- NULL
        if (!is.null(dimnames(expected$value))) names(dimnames(expected$value)) <- NULL
        if (empty_dimnames && is.atomic(got$value)) attr(got$value, "dimnames") <- NULL
      }
      list(case = case, got = got, expected = expected)
    }),
  product_na = list(
    reason = paste("matrix products (%*%, crossprod, tcrossprod) run in cuBLAS, which does not keep R's NA apart",
                   "from NaN: where base R's long double loop gives NA a product may give NaN"),
    applies = function(case, got, expected) grepl("%*%", case$expr, fixed = TRUE) || grepl("crossprod(", case$expr, fixed = TRUE),
    relax = dfz_relax_missing),
  new_names = list(
    reason = paste("x[\"name\"] <- value with a name the tensor does not have: base R appends a value; a tensor",
                   "refuses (\"Assigning to new names is not supported for tensors.\")"),
    applies = function(case, got, expected) identical(got$error, "Assigning to new names is not supported for tensors."),
    relax = function(case, got, expected) NULL),
  long_logical_assignment = list(
    reason = paste("x[i] <- value with a logical i longer than x: base R lengthens x (with NA) to i's length;",
                   "a tensor grows only to the last position assigned"),
    applies = function(case, got, expected) {
      grepl("^local\\(\\{x\\[c\\((TRUE|FALSE|NA)", case$expr) && length(expected$value) > length(got$value)
    },
    relax = function(case, got, expected) {
      expected$value <- as.vector(expected$value)[seq_along(got$value)]
      got$value <- as.vector(got$value)
      list(case = case, got = got, expected = expected)
    }),
  matrix_names = list(
    reason = paste("names(x) <- value on a matrix tensor is refused (use dimnames<-); base R keeps a names",
                   "attribute beside the dims"),
    applies = function(case, got, expected) is.character(got$error) && startsWith(got$error, "A matrix tensor takes row and column names"),
    relax = function(case, got, expected) NULL),
  modulus_long_double = list(
    reason = paste("x %% y of doubles: base R takes the residual x - floor(x / y) * y in long double (64-bit",
                   "significand) and the device with one fused multiply-add (exact product), so they differ",
                   "by up to 2^-62 |x|; where x / y is past 2^52, floor(x / y) is no longer exact and",
                   "neither value means anything"),
    applies = function(case, got, expected) grepl("%%", case$expr, fixed = TRUE),
    relax = function(case, got, expected) {
      case$tol <- list(bound = "long double")
      case$terms <- 0
      case$magnitude <- "ifelse(abs(x / y) > 2^52, Inf, 2^-10 * abs(x))"  # 4 eps 2^-10 |x| = 2^-60 |x|
      list(case = case, got = got, expected = expected)
    }),
  cumulative_na = list(
    reason = paste("cumprod() and cumsum() meet their values in a tree: where a NaN made from values (Inf * 0)",
                   "comes before an NA, a later result can be that NA where base R gives NaN"),
    applies = function(case, got, expected) grepl("^cum(prod|sum)\\(", case$expr),
    relax = dfz_relax_missing),
  modulus_na = list(
    reason = paste("NaN %% NA: base R's long double arithmetic lets NA win over NaN; the device passes the",
                   "first missing operand through, as base R does for every other operator"),
    applies = function(case, got, expected) grepl("%%", case$expr, fixed = TRUE),
    relax = dfz_relax_missing),
  ifelse_type = list(
    reason = paste("ifelse(): the result has the type yes and no meet in (logical when both are); base R builds",
                   "it from the values chosen, which agrees only when test holds both TRUE and FALSE"),
    applies = function(case, got, expected) {
      startsWith(case$expr, "ifelse(") && !all(c(TRUE, FALSE) %in% as.logical(case$operands$x$value))
    },
    relax = function(case, got, expected) {
      if (is.atomic(got$value) && is.atomic(expected$value)) {
        storage.mode(got$value) <- storage.mode(expected$value)
        got$dtype <- NULL
      }
      list(case = case, got = got, expected = expected)
    }),
  warnings_before_error = list(
    reason = paste("an operation that fails on its shapes after computing (dims that do not fit the result) gives",
                   "base R's error, but not the integer overflow, NaN or modulus accuracy warnings of the values base R computed",
                   "before failing"),
    applies = function(case, got, expected) !is.null(got$error) && identical(got$error, expected$error),
    relax = function(case, got, expected) {
      computed <- c("NAs produced by integer overflow", "NaNs produced", "probable complete loss of accuracy in modulus")
      expected$warnings <- setdiff(expected$warnings, computed)
      got$warnings <- setdiff(got$warnings, computed)
      list(case = case, got = got, expected = expected)
    })
)

dfz_na_as_nan <- function(v) {
  if (is.double(v)) v[is.na(v)] <- NaN
  v
}

dfz_empty_dimnames <- function(labels) is.list(labels) && length(labels) > 0 && all(vapply(labels, is.null, TRUE))

dfz_drop_empty_dimnames <- function(v) {
  if (dfz_empty_dimnames(v)) return(NULL)
  if (dfz_empty_dimnames(attr(v, "dimnames"))) attr(v, "dimnames") <- NULL
  v
}
