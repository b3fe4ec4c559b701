# Element-wise operations follow R's rules for operands of different lengths and types:
# - the shorter operand is recycled in R's order (a length-one R value travels to the kernel
#   as a value, never as a full-size copy); lengths that do not divide warn as R does;
# - the result takes the dimensions of the operand that has them; two operands with
#   different dimensions are non-conformable;
# - integers (and logicals) stay integer where R keeps them so; a double R value, a `/` or a
#   `^` makes them double; float32 stays float32 unless a float64 tensor joins in.


# Operators keep their general message; named arguments of the package's own functions are
# named in theirs.
check_operand <- function(value, arg = NULL) {
  if (is_tensor(value)) return(invisible(value))
  if (!(is.numeric(value) || is.logical(value)) || (is.object(value) && !is.numeric(value))) {
    if (!is.null(arg)) refuse_argument(arg, "a quillmere tensor or a numeric or logical vector", value)
    stop("Operands must be quillmere tensors or numbers.", call. = FALSE)
  }
  if (length(value) == 0) {
    if (!is.null(arg)) refuse_argument(arg, "a quillmere tensor or a non-empty vector", value)
    stop("Operands must not be empty.", call. = FALSE)
  }
  invisible(value)
}

operand_dim <- function(x) if (is_tensor(x)) (if (x@has_dim) x@shape else NULL) else dim(x)

# Whole numbers (or NA) within the integer range: a comparison with integers can stay integer.
whole_numbers <- function(x) {
  all(is.na(x) | (is.finite(x) & x == trunc(x) & abs(x) <= .Machine$integer.max))
}

# The dtype two operands meet in.
common_dtype <- function(e1, e2, integer_ok = TRUE, whole_doubles_ok = FALSE) {
  tensor_types <- c(if (is_tensor(e1)) e1@dtype, if (is_tensor(e2)) e2@dtype)
  if ("float64" %in% tensor_types) return("float64")
  if ("float32" %in% tensor_types) return("float32")
  doubles <- Filter(function(v) !is_tensor(v) && is.double(v), list(e1, e2))
  if (length(doubles) && !(whole_doubles_ok && all(vapply(doubles, whole_numbers, logical(1))))) return("float64")
  if (integer_ok) "integer" else "float64"
}

# The result's shape under R's rules, with R's errors and warning. `first_dims` (pmax and
# pmin) takes the dimensions of the first operand only, as they do.
# Arithmetic (`single_array`) recycles an array of length one over a longer vector as a plain
# value, with R's deprecation warning; comparisons keep its dims and fail.
result_layout <- function(e1, e2, recycle_warning, first_dims = FALSE, single_array = FALSE) {
  n1 <- length(e1)
  n2 <- length(e2)
  n <- max(n1, n2)
  dropped <- FALSE
  d1 <- operand_dim(e1)
  d2 <- operand_dim(e2)
  if (single_array && !is.null(d1) && is.null(d2) && n1 == 1 && n2 != 1) {
    warning("Recycling array of length 1 in array-vector arithmetic is deprecated.\n  Use c() or as.vector() instead.\n", call. = FALSE)
    d1 <- NULL
    dropped <- TRUE
  }
  if (single_array && is.null(d1) && !is.null(d2) && n2 == 1 && n1 != 1) {
    warning("Recycling array of length 1 in vector-array arithmetic is deprecated.\n  Use c() or as.vector() instead.\n", call. = FALSE)
    d2 <- NULL
    dropped <- TRUE
  }
  if (first_dims) {
    dims <- if (n1 == n) d1
  } else {
    if (!is.null(d1) && !is.null(d2) && !identical(as.integer(d1), as.integer(d2))) {
      stop("non-conformable arrays", call. = FALSE)
    }
    dims <- if (!is.null(d1)) d1 else d2
  }
  # as R: the recycling warning comes before the error for dims that do not fit
  if (!is.null(recycle_warning) && n %% min(n1, n2) != 0) warning(recycle_warning, call. = FALSE)
  if (!first_dims && !is.null(dims) && prod(dims) != n) {
    stop(sprintf("dims [product %.0f] do not match the length of object [%.0f]", prod(dims), n), call. = FALSE)
  }
  list(shape = as.integer(if (is.null(dims)) n else dims), has_dim = !is.null(dims), dropped = dropped)
}

# Operands on the device in `dtype`: `a` the longer (a tensor on ties), `b` recycled over it,
# or b's one value. With `widen_a`, an integer tensor `a` stays as it is, for the kernel
# that reads integers as doubles. Tensors made here are released when the caller is done
# (`scratch`).
device_operands <- function(e1, e2, dtype, scratch, widen_a = FALSE) {
  n1 <- length(e1)
  n2 <- length(e2)
  first <- n1 > n2 || (n1 == n2 && (is_tensor(e1) || !is_tensor(e2)))
  a <- if (first) e1 else e2
  b <- if (first) e2 else e1
  on_device <- function(v) {
    if (is_tensor(v)) {
      if (v@dtype == dtype) return(v)
      v <- qm_cast(v, dtype)
    } else {
      v <- qm_tensor(if (dtype == "integer") as.integer(v) else as.double(v), dtype)
    }
    scratch$add(v)
    v
  }
  if (!(widen_a && is_tensor(a) && a@dtype == "integer" && dtype == "float64")) a <- on_device(a)
  if (!is_tensor(b) && length(b) == 1) {
    b_handle <- NULL
    value <- as.double(b)
  } else {
    b_handle <- on_device(b)@handle
    value <- NULL
  }
  list(a = a, b = b_handle, value = value, swapped = !first)
}

# `value` (a tensor or an R vector) on the device in `dtype`; a copy made for it is released
# with `scratch`.
operand_in_dtype <- function(value, dtype, scratch) {
  if (!is_tensor(value)) {
    return(scratch$keep(qm_tensor(if (dtype == "integer") as.integer(value) else as.double(value), dtype)))
  }
  if (value@dtype != dtype) return(scratch$keep(qm_cast(value, dtype)))
  value
}

# Tensors made for one operation, released together when it ends (an error included) instead
# of waiting for the garbage collector.
scratch_tensors <- function() {
  held <- list()
  list(add = function(x) held[[length(held) + 1L]] <<- x,
       keep = function(x) {
         held[[length(held) + 1L]] <<- x
         x
       },
       # one released early (to lower a routine's peak) is not released again
       release = function() for (x in held) if (!isTRUE(x@state$released)) try(release_handle(x), silent = TRUE))
}

elementwise_arith <- function(e1, e2, op, first_dims = FALSE,
                              recycle_warning = "longer object length is not a multiple of shorter object length") {
  check_operand(e1)
  check_operand(e2)
  layout <- result_layout(e1, e2, recycle_warning, first_dims, single_array = !first_dims)
  dtype <- common_dtype(e1, e2, integer_ok = !op %in% c("/", "^"))
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  operands <- device_operands(e1, e2, dtype, scratch, widen_a = TRUE)
  qm_ensure_kernels()
  out <- qm_retry(.Call(C_quillmere_cuda_arith, live_handle(operands$a), operands$b, operands$value, op,
                        operands$swapped, layout$shape, dtype))
  if (isTRUE(out$overflow)) warning("NAs produced by integer overflow", call. = FALSE)
  if (op == "%%" && dtype != "integer") modulus_accuracy_warning(e1, e2)
  out <- new_tensor(out$storage, layout$shape, dtype, layout$has_dim)
  # R names nothing when it had to drop an operand's dims: it looks for dimnames only.
  # pmax() and pmin() take the first argument's names alone.
  if (layout$dropped) out else with_operand_names(out, e1, if (!first_dims) e2)
}

# R warns, once for each value, when a quotient is too large for the remainder to keep any
# precision: q = x / y finite and |q| * eps > 1, with eps the epsilon of the long double R
# takes the remainder in (2^-63 on x86-64; R built without long double uses the double's).
# The quotient is taken in double from the values the device holds, as R takes it, even
# where the remainder itself runs in float32.
modulus_accuracy_warning <- function(e1, e2) {
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  eps <- if (is.null(.Machine$longdouble.eps)) .Machine$double.eps else .Machine$longdouble.eps
  float32 <- common_dtype(e1, e2) == "float32"
  as_double <- function(v) {
    if (!float32) return(v)
    # rounded to float32 as the device rounds it, then widened exactly
    if (!is_tensor(v)) v <- scratch$keep(qm_tensor(as.double(v), "float32"))
    if (v@dtype != "float32") v <- scratch$keep(qm_cast(v, "float32"))
    scratch$keep(qm_cast(v, "float64"))
  }
  quotient <- scratch$keep(suppressWarnings(as_double(e1) / as_double(e2)))  # the caller has warned about the operands
  lost <- scratch$keep(scratch$keep(is.finite(quotient)) & scratch$keep(scratch$keep(abs(quotient)) * eps > 1))
  for (k in seq_len(as.vector(scratch$keep(sum(lost, na.rm = TRUE))))) {
    warning("probable complete loss of accuracy in modulus", call. = FALSE)
  }
}

# Base R's names for an element-wise result: an array takes the dimnames of the first
# operand that has them; a vector the names of the first operand of the result's length
# that has them.
with_operand_names <- function(out, e1, e2) {
  operands <- list(e1, e2)
  if (out@has_dim) {
    for (v in operands) {
      labels <- if (is_tensor(v)) v@axis_names else if (!is.null(dim(v))) dimnames(v)
      if (!is.null(labels) && identical(as.integer(operand_dim(v)), out@shape)) {
        out@axis_names <- labels
        break
      }
    }
  } else {
    for (v in operands) {
      labels <- if (is_tensor(v)) v@value_names else if (is.null(dim(v))) names(v)
      if (!is.null(labels) && length(v) == length(out)) {
        out@value_names <- labels
        break
      }
    }
  }
  out
}

elementwise_compare <- function(e1, e2, op) {
  check_operand(e1)
  check_operand(e2)
  layout <- result_layout(e1, e2, "longer object length is not a multiple of shorter object length")
  dtype <- common_dtype(e1, e2, whole_doubles_ok = TRUE)
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  operands <- device_operands(e1, e2, dtype, scratch)
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_compare, live_handle(operands$a), operands$b, operands$value, op,
                           operands$swapped, layout$shape))
  with_operand_names(new_tensor(handle, layout$shape, "integer", layout$has_dim, logical = TRUE), e1, e2)
}

# A test of each value of one tensor ("!", is.na, ...), as a logical tensor of its shape.
elementwise_test <- function(x, op) {
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_compare, live_handle(x), NULL, NULL, op, FALSE, x@shape))
  same_names(new_tensor(handle, x@shape, "integer", x@has_dim, logical = TRUE), x)
}

#' Arithmetic, comparison and logic on tensors
#'
#' The operators work value by value as they do on R vectors, matrices and arrays: `+`, `-`,
#' `*`, `/`, `^`, `%%` and `%/%`; `==`, `!=`, `<`, `<=`, `>`, `>=`; `&`, `|` and `!`.
#' `is.na()`, `is.nan()`, `is.finite()` and `is.infinite()` test each value, and `pmax()` and
#' `pmin()` take the larger or smaller of two values.
#'
#' An operand is a tensor or an R vector, matrix or array of numbers or logicals. A shorter
#' operand is recycled in R's order, so `x / rowSums(x)` divides each row by its sum; lengths
#' that do not divide give R's warning and R's answer. A length-one R value is handed to the
#' kernel as a value, without a tensor of its own. The result has the dimensions of the
#' operand that has them.
#'
#' Types follow R: integer tensors (and logical ones) stay integer under `+`, `-`, `*`, `%%`,
#' `%/%`, `pmax()` and `pmin()` with integer operands (a result beyond the integer range is
#' `NA`, with R's warning); `/`, `^` and double R values make them `"float64"`. A
#' `"float32"` tensor stays `"float32"` with R values (rounded to single precision) and
#' meets a `"float64"` tensor in `"float64"`. `%%` has the sign of the divisor and `%/%`
#' rounds down, as in R. Comparisons and logic give logical tensors (integer tensors of 0,
#' 1 and `NA` marked as logical; `as.vector()` gives R logicals). Missing values follow R:
#' `NA & FALSE` is `FALSE`, `NA | TRUE` is `TRUE`, and a comparison with `NA` or `NaN` is
#' `NA`. A `"float32"` tensor cannot tell `NA` from `NaN`: its `NaN`s count as both.
#'
#' @param e1,e2 Tensors, or R numbers, vectors, matrices or arrays.
#' @param x A `quillmere_tensor`.
#' @param ... Tensors or numbers (`pmax()`, `pmin()`).
#' @param na.rm For `pmax()` and `pmin()`: drop missing values where the other operand has a
#'   value.
#' @return A `quillmere_tensor`.
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(c(1, -2, 3, NA, 5, 6), 2, 3))
#' x / rowSums(x)
#' x %% 4
#' x > 0 & !is.na(x)
#' is.na(x)
#' pmax(x, 0)
#' qm_pmin(x, 2, na.rm = TRUE)
#' @export
Ops.quillmere_tensor <- function(e1, e2) {
  # Two float64 tensors of one shape without names, the commonest call, in one routine that
  # also builds the result; NULL for anything it leaves to the general path below.
  if (!missing(e2)) {
    out <- .Call(C_quillmere_cuda_tensor_pair_arith, e1, e2, .Generic, tensor_template())
    if (!is.null(out)) return(out)
  }
  op <- .Generic
  if (missing(e2)) {
    if (op == "!") return(elementwise_test(e1, "!"))
    if (op == "+") return(with_logical(e1, FALSE))
    if (op == "-") return(elementwise_arith(e1, -1L, "*"))  # keeps -0 and NA as unary minus does
    stop(sprintf("invalid unary operator `%s`", op), call. = FALSE)
  }
  if (op %in% c("+", "-", "*", "/", "^", "%%", "%/%")) return(elementwise_arith(e1, e2, op))
  if (op %in% c("==", "!=", "<", "<=", ">", ">=", "&", "|")) return(elementwise_compare(e1, e2, op))
  stop(sprintf("`%s` is not supported for quillmere tensors.", op), call. = FALSE)
}

with_logical <- function(x, logical) {
  x@logical <- logical && x@dtype == "integer"
  x
}

#' @rdname Ops.quillmere_tensor
#' @export
is.na.quillmere_tensor <- function(x) elementwise_test(x, "is.na")

#' @rdname Ops.quillmere_tensor
#' @export
is.nan.quillmere_tensor <- function(x) elementwise_test(x, "is.nan")

#' @rdname Ops.quillmere_tensor
#' @export
is.finite.quillmere_tensor <- function(x) elementwise_test(x, "is.finite")

#' @rdname Ops.quillmere_tensor
#' @export
is.infinite.quillmere_tensor <- function(x) elementwise_test(x, "is.infinite")

# pmax and pmin are not generic; these take over when a tensor is among the arguments and
# hand everything else to base R untouched.
parallel_extreme <- function(args, na.rm, op, fallback) {
  if (!any(vapply(args, is_tensor, logical(1)))) return(do.call(fallback, c(args, list(na.rm = na.rm))))
  if (length(args) == 0) stop("no arguments", call. = FALSE)
  for (i in seq_along(args)) check_operand(args[[i]], sprintf("..%d", i))
  arg_flag(na.rm, "na.rm")
  # the arguments meet in one type: float32 ones become float64 beside a float64 tensor
  # before any pair is taken, so that no value passes through float32 on the way
  types <- vapply(Filter(is_tensor, args), function(a) a@dtype, "")
  if (all(c("float32", "float64") %in% types)) {
    args <- lapply(args, function(a) if (is_tensor(a) && a@dtype == "float32") qm_cast(a, "float64") else a)
  } else if ("float32" %in% types) {
    # and R doubles become float32 before any pair is taken, so that one meeting an integer
    # tensor first does not make the result float64
    args <- lapply(args, function(a) if (!is_tensor(a) && is.double(a)) qm_tensor(a, "float32") else a)
  }
  code <- if (isTRUE(na.rm)) paste0(op, "_na_rm") else op
  # As R: one warning however many arguments do not fit, and each argument recycled by its
  # own position, so a short first argument is stretched to the full length before the rest
  # meet it (it then gives the result no dims or names, as in R).
  lengths <- vapply(args, length, 1)
  n <- max(lengths)
  if (any(n %% lengths != 0)) warning("an argument will be fractionally recycled", call. = FALSE)
  first <- args[[1]]
  if (length(first) < n) {
    args[[1]] <- if (is_tensor(first)) gather_positions(first, rep_len(seq_len(length(first)), n)) else rep_len(first, n)
  }
  Reduce(function(x, y) elementwise_arith(x, y, code, first_dims = TRUE, recycle_warning = NULL), args)
}

#' @rdname Ops.quillmere_tensor
#' @export
qm_pmax <- function(..., na.rm = FALSE) parallel_extreme(list(...), na.rm, "pmax", base::pmax)

#' @rdname Ops.quillmere_tensor
#' @export
qm_pmin <- function(..., na.rm = FALSE) parallel_extreme(list(...), na.rm, "pmin", base::pmin)

#' Choosing values by a logical tensor
#'
#' `qm_ifelse(test, yes, no)` takes `yes` where `test` is `TRUE`, `no` where it is `FALSE`
#' and `NA` where it is `NA`, in the shape of `test`, as [base::ifelse()] does. `test` is a
#' logical tensor (a numeric one counts as `test != 0`); `yes` and `no` are tensors or R
#' values, recycled over `test`. `ifelse()` itself reaches `qm_ifelse()` when `test` is a
#' tensor: base R's `ifelse()` is not generic, so the package provides an `ifelse()` that
#' calls `qm_ifelse()` for a tensor test and [base::ifelse()] for anything else.
#'
#' The result's type is the one `yes` and `no` meet in (logical when both are logical); base
#' R instead builds it from the values actually chosen, which agrees whenever `test` holds
#' both `TRUE` and `FALSE`.
#'
#' @param test A `quillmere_tensor`, or (for `ifelse()`) any R object.
#' @param yes,no Tensors or R values.
#' @return A `quillmere_tensor` for a tensor `test`.
#' @examplesIf qm_available()
#' x <- qm_tensor(c(-2, 0, NA, 3))
#' ifelse(x > 0, x, 0)
#' qm_ifelse(is.na(x), -1, x)
#' @export
qm_ifelse <- function(test, yes, no) {
  arg_tensor(test, "test")
  check_operand(yes, "yes")
  check_operand(no, "no")
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  if (!isTRUE(test@logical)) {
    test <- test != 0
    scratch$add(test)
  }
  dtype <- common_dtype(yes, no)
  logical <- dtype == "integer" && all(vapply(list(yes, no), function(v) {
    if (is_tensor(v)) isTRUE(v@logical) else is.logical(v)
  }, logical(1)))
  n <- length(test)
  on_device <- function(v) {
    if (!is_tensor(v) && length(v) == 1) return(list(handle = NULL, value = as.double(v)))
    if (length(v) > n) v <- if (is_tensor(v)) v[seq_len(n)] else v[seq_len(n)]
    if (is_tensor(v)) {
      if (v@dtype != dtype) {
        v <- qm_cast(v, dtype)
        scratch$add(v)
      }
    } else {
      v <- qm_tensor(if (dtype == "integer") as.integer(v) else as.double(v), dtype)
      scratch$add(v)
    }
    list(handle = live_handle(v), value = NULL)
  }
  y <- on_device(yes)
  z <- on_device(no)
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_ifelse, live_handle(test), y$handle, z$handle, y$value, z$value, dtype))
  same_names(new_tensor(handle, test@shape, dtype, test@has_dim, logical = logical), test)
}

#' @rdname qm_ifelse
#' @export
setMethod("ifelse", "quillmere_tensor", function(test, yes, no) qm_ifelse(test, yes, no))

#' Sums and means over dimensions
#'
#' `qm_reduce()` sums or averages over any set of dimensions and keeps the tensor's type (an
#' integer mean truncates toward zero). `sum()` and `mean()` give base R's answers (see
#' [tensor-summaries]), and the margins have their own page ([tensor-margins]).
#'
#' @param x A `quillmere_tensor`.
#' @param dims The dimensions to reduce; `integer()` (the default) reduces all of them.
#' @param keepdim Keep reduced dimensions with extent 1.
#' @param method `"sum"` or `"mean"`.
#' @return A `quillmere_tensor`.
#' @examplesIf qm_available()
#' x <- qm_tensor(array(1:24 + 0, c(2, 3, 4)))
#' qm_reduce(x)
#' qm_reduce(x, c(1, 3))
#' qm_reduce(x, 2, keepdim = TRUE, method = "mean")
#' mean(x)
#' @export
qm_reduce <- function(x, dims = integer(), keepdim = FALSE, method = "sum") {
  arg_tensor(x, "x")
  rank <- length(x@shape)
  if (is.null(dims)) dims <- integer()
  ok <- (is.numeric(dims) || (is.logical(dims) && length(dims) == 0)) && !is.object(dims) &&
    all(is.finite(dims) & dims == trunc(dims) & dims >= 1 & dims <= rank) && !anyDuplicated(dims)
  if (!ok) refuse_argument("dims", sprintf("distinct dimensions of `x` (whole numbers from 1 to %d), or `integer()` for all", rank), dims)
  keepdim <- arg_flag(keepdim, "keepdim")
  method <- arg_choice(method, "method", c("sum", "mean"))
  qm_ensure_kernels()
  out <- qm_retry(.Call(C_quillmere_cuda_reduce, live_handle(x), as.integer(dims), keepdim, method))
  new_tensor(out$storage, out$shape, x@dtype, has_dim = length(out$shape) > 1)
}

#' @rdname qm_reduce
#' @param ... Unused.
#' @param na.rm For `mean()`: `TRUE` drops missing values and gives base R's
#'   `mean(na.rm = TRUE)` (see [tensor-summaries]).
#' @export
mean.quillmere_tensor <- function(x, ..., na.rm = FALSE) summary_result(x, "mean", isTRUE(na.rm))

#' Summaries of a whole tensor
#'
#' `max()`, `min()`, `range()`, `prod()`, `any()`, `all()`, `sum()`, `mean()`,
#' `which.max()` and `which.min()` of a tensor give base R's answer, worked out on the
#' device by one cooperative reduction over all values. `NA`, `NaN` and `Inf` are handled as
#' base R handles them, with `na.rm` where base R has it, and the result types follow base
#' R: `max()` of an integer tensor is integer, `sum()` of one is integer while it fits (a
#' double past the integer range), `prod()` and `mean()` of one are double. A value comes
#' back as a tensor of length one; `range()` as a tensor of length two.
#'
#' `any()` and `all()` return an R logical, and `which.max()` and `which.min()` an R integer
#' (the position of the first extreme, missing values skipped, `integer(0)` when there are
#' none): they answer questions asked for control flow and indexing on the host.
#' `which.max()` and `which.min()` are S4 methods on generics made from the base
#' functions, as Matrix makes them, so the base functions keep working for everything else.
#'
#' @param x A `quillmere_tensor` (`which.max`, `which.min`: or anything base R accepts).
#' @param ... For the Summary group: one tensor.
#' @param na.rm Drop missing values first.
#' @return A `quillmere_tensor`, or an integer position for `which.max()` and `which.min()`.
#' @name tensor-summaries
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(c(3, NA, -1, 7), 2))
#' max(x)                # NA
#' max(x, na.rm = TRUE)  # 7
#' range(x, na.rm = TRUE)
#' sum(x, na.rm = TRUE)
#' mean(x, na.rm = TRUE)
#' any(qm_tensor(c(0L, 2L)))
#' which.min(x)
NULL

#' @rdname tensor-summaries
#' @export
Summary.quillmere_tensor <- function(..., na.rm = FALSE) {
  args <- list(...)
  if (length(args) != 1 || !inherits(args[[1]], "quillmere_tensor")) {
    stop(sprintf("`%s` takes one quillmere tensor.", .Generic), call. = FALSE)
  }
  if (!is.logical(na.rm) || length(na.rm) != 1 || is.na(na.rm)) {
    stop("`na.rm` must be TRUE or FALSE.", call. = FALSE)
  }
  summary_result(args[[1]], .Generic, na.rm)
}

#' @rdname tensor-summaries
#' @export
setMethod("which.max", "quillmere_tensor", function(x) named_position(summary_result(x, "which.max", TRUE), x))
#' @rdname tensor-summaries
#' @export
setMethod("which.min", "quillmere_tensor", function(x) named_position(summary_result(x, "which.min", TRUE), x))

# As base R: the position carries the name of its value.
named_position <- function(position, x) {
  labels <- names(x)
  if (!is.null(labels) && length(position)) names(position) <- labels[position]
  position
}

# Operation codes of the device's summary kernels.
summary_codes <- c(sum = 0L, mean = 0L, prod = 1L, max = 2L, which.max = 2L, min = 3L, which.min = 3L,
                   range = 4L, any = 5L, all = 5L)

# Base R's answer from the device's record of the values: first, second, integer sum, count
# of values present, 0-based index of the first extreme, flags (1 NA, 2 NaN, 4 a non-zero,
# 8 a zero).
summary_result <- function(x, what, na.rm) {
  qm_ensure_kernels()
  r <- qm_retry(.Call(C_quillmere_cuda_summary, live_handle(x), summary_codes[[what]]))
  count <- r[4]
  flags <- as.integer(r[6])
  has_na <- bitwAnd(flags, 1L) != 0
  has_nan <- bitwAnd(flags, 2L) != 0
  integer <- x@dtype == "integer"
  # What a missing value makes of the result without na.rm: R's NA wins over NaN, as in base R's
  # long double sums, where the NaN with the larger payload (NA's) comes out whatever the order.
  missing <- if (na.rm || !(has_na || has_nan)) NULL else if (has_na) NA_real_ else NaN
  scalar <- function(value, dtype) qm_tensor(value, dtype)
  same <- function(value) {
    if (integer && is.finite(value)) scalar(as.integer(value), "integer")
    else if (integer && is.na(value)) scalar(NA_integer_, "integer")
    else scalar(value, if (integer) "float64" else x@dtype)
  }
  double_dtype <- if (integer) "float64" else x@dtype
  extreme <- function(which) {
    if (!is.null(missing)) return(same(missing))
    if (count == 0) {
      empty <- if (which == "max") -Inf else Inf
      warning(sprintf("no non-missing arguments to %s; returning %s", which, empty), call. = FALSE)
      return(scalar(empty, double_dtype))
    }
    same(r[1])
  }
  switch(what,
    max = extreme("max"),
    min = extreme("min"),
    range = {
      if (!is.null(missing)) {
        same_pair <- if (integer) rep(NA_integer_, 2) else rep(missing, 2)
        scalar(same_pair, x@dtype)
      } else if (count == 0) {
        warning("no non-missing arguments to min; returning Inf", call. = FALSE)
        warning("no non-missing arguments to max; returning -Inf", call. = FALSE)
        scalar(c(Inf, -Inf), double_dtype)
      } else if (integer) {
        scalar(as.integer(r[1:2]), "integer")
      } else {
        scalar(r[1:2], x@dtype)
      }
    },
    prod = scalar(if (is.null(missing)) r[1] else missing, double_dtype),
    sum = {
      if (!is.null(missing)) return(same(missing))
      if (!integer) return(scalar(r[1], x@dtype))
      # as base R: a double once the sum leaves the int range
      if (abs(r[3]) > .Machine$integer.max) scalar(r[3], "float64") else scalar(as.integer(r[3]), "integer")
    },
    mean = scalar(if (!is.null(missing)) missing else if (integer) r[3] / count else r[1] / count, double_dtype),
    any = , all = {
      # as base R: integers (logical tensors among them) are read silently, doubles with a warning
      if (x@dtype != "integer") warning("coercing argument of type 'double' to logical", call. = FALSE)
      has_true <- bitwAnd(flags, 4L) != 0
      has_false <- bitwAnd(flags, 8L) != 0
      unknown <- !na.rm && (has_na || has_nan)
      value <- if (what == "any") {
        if (has_true) TRUE else if (unknown) NA else FALSE
      } else {
        if (has_false) FALSE else if (unknown) NA else TRUE
      }
      value
    },
    which.max = , which.min = if (count == 0) integer(0) else {
      position <- r[5] + 1
      if (position <= .Machine$integer.max) as.integer(position) else position
    }
  )
}

#' Check a matrix on the device
#'
#' Reports whether every value is finite and whether some column is constant, without
#' bringing the matrix back to R.
#'
#' @param x A two-dimensional `quillmere_tensor`.
#' @param check_constant Test for constant columns too.
#' @return A list with logical `finite` and `constant`.
#' @examplesIf qm_available()
#' qm_validate(qm_tensor(matrix(c(1, 2, 5, 5), 2)))
#' qm_validate(qm_tensor(matrix(c(1, NaN, 5, 6), 2)), check_constant = FALSE)
#' @export
qm_validate <- function(x, check_constant = TRUE) {
  arg_tensor(x, "x", matrix = TRUE)
  check_constant <- arg_flag(check_constant, "check_constant")
  qm_ensure_kernels()
  qm_retry(.Call(C_quillmere_cuda_matrix_validate, live_handle(x), check_constant))
}
