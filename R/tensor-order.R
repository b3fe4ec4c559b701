# Sorting tensors on the device, and base R's functions built on a sort: order(), sort(),
# rev(), duplicated(), unique(), %in%, tabulate(), median() and quantile(). The sort is a
# stable radix sort of the values (kernels/order.cu), so ties keep their input order as in
# R's default radix method, with -0 equal to 0 and NA and NaN last. Results stay on the
# device; only the few order statistics a median or quantile needs come back, and names,
# which live on the host, follow their values by base R's rules.
#
# These are the implementations the methods for base R's generics call.

# duplicated() and unique() of a matrix or array compare whole rows in base R; tensors
# compare values only.
check_vector_tensor <- function(x, what) {
  if (x@has_dim && length(x@shape) > 1) {
    stop(sprintf(paste0("`x` has %d dimensions: %s() of a matrix or array compares its rows, which tensors ",
                        "do not do. Drop the dimensions first (`dim(x) <- NULL`) to compare values."),
                 length(x@shape), what), call. = FALSE)
  }
}

is_one_dim_array <- function(x) x@has_dim && length(x@shape) == 1

# A vector result made from x, as base R makes one: a one-dimensional array stays one (its
# dimnames become `labels`), anything else gives a dimensionless tensor named `labels`.
vector_like <- function(x, handle, n, dtype, logical, labels) {
  if (is_one_dim_array(x)) {
    dimnames <- if (!is.null(labels)) stats::setNames(list(labels), names(x@axis_names))
    return(new_tensor(handle, n, dtype, has_dim = TRUE, logical = logical, dimnames = dimnames))
  }
  new_tensor(handle, n, dtype, has_dim = FALSE, logical = logical, names = labels)
}

# How many values are neither NA nor NaN, from the device's summary of the tensor.
present_count <- function(x) {
  qm_ensure_kernels()
  qm_retry(.Call(C_quillmere_cuda_summary, live_handle(x), summary_codes[["any"]]))[4]
}

# The 1-based positions that sort x (missing values last), as an integer tensor.
order_positions <- function(x, decreasing) {
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_order, live_handle(x), decreasing))
  new_tensor(handle, length(x), "integer", has_dim = FALSE)
}

# x at an integer tensor of positions, on the device.
take_positions <- function(x, positions) {
  qm_retry(.Call(C_quillmere_cuda_take, live_handle(x), live_handle(positions)))
}

# The values of rank `ranks` among x's sorted values, as R values of x's type (logicals for
# a logical tensor): the sort runs on the device and only these few values come back.
order_statistics <- function(x, ranks) {
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  o <- scratch$keep(order_positions(x, FALSE))
  where <- scratch$keep(gather_positions(o, ranks))
  values <- scratch$keep(new_tensor(take_positions(x, where), length(ranks), x@dtype, has_dim = FALSE,
                                    logical = x@logical))
  as.vector(values)
}

# A one-value tensor of `value`, of x's dtype (or `dtype`), logical when x is and `value` is.
scalar_like <- function(value, x, dtype = x@dtype) {
  if (isTRUE(x@logical) && is.logical(value)) return(qm_tensor(value))
  qm_tensor(value, dtype)
}

# order(x, decreasing =): an integer tensor of positions.
tensor_order <- function(x, decreasing = FALSE) {
  arg_tensor(x, "x")
  arg_flag(decreasing, "decreasing")
  order_positions(x, decreasing)
}

# sort(x, decreasing =): the values without their NA and NaN, in order; names (and a
# one-dimensional array's dimnames) move with their values, other dimensions are dropped.
tensor_sort <- function(x, decreasing = FALSE) {
  arg_tensor(x, "x")
  arg_flag(decreasing, "decreasing")
  labels <- names(x)
  kept <- present_count(x)
  if (kept == 0) {
    empty <- empty_like(x)
    if (!is.null(labels)) names(empty) <- character()
    return(empty)
  }
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  o <- scratch$keep(order_positions(x, decreasing))
  # the missing values sort last: the first `kept` positions are a view of the order
  if (kept < length(x)) o <- scratch$keep(o[seq_len(kept)])
  handle <- take_positions(x, o)
  if (!is.null(labels)) labels <- labels[as.vector(o)]
  vector_like(x, handle, kept, x@dtype, x@logical, labels)
}

# rev(x): the values last to first, names with them; other dimensions are dropped.
tensor_rev <- function(x) {
  arg_tensor(x, "x")
  n <- length(x)
  labels <- names(x)
  out <- gather_positions(x, rev(seq_len(n)))
  vector_like(x, out@handle, n, x@dtype, x@logical, if (!is.null(labels)) rev(labels))
}

# duplicated(x, fromLast =): a logical tensor, TRUE where a value repeats an earlier one (a
# later one with fromLast). NA equals NA and NaN equals NaN, but NA differs from NaN; -0
# equals 0. Names are dropped; a one-dimensional array keeps its dimnames.
tensor_duplicated <- function(x, fromLast = FALSE) {
  arg_tensor(x, "x")
  check_vector_tensor(x, "duplicated")
  arg_flag(fromLast, "fromLast")
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_duplicated, live_handle(x), fromLast))
  vector_like(x, handle, length(x), "integer", TRUE, if (is_one_dim_array(x)) names(x))
}

# unique(x): the values that repeat no earlier one, in order, as x[!duplicated(x)]. Names
# are dropped; a one-dimensional array keeps the dimnames of the values kept.
tensor_unique <- function(x) {
  arg_tensor(x, "x")
  check_vector_tensor(x, "unique")
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  keep <- scratch$keep(!scratch$keep(tensor_duplicated(x)))
  # the first value is always kept, so something is selected
  out <- qm_retry(.Call(C_quillmere_cuda_mask_select, live_handle(x), live_handle(keep)))
  labels <- if (is_one_dim_array(x)) names(x)
  if (!is.null(labels)) labels <- labels[as.vector(keep)]
  vector_like(x, out$storage, out$count, x@dtype, x@logical, labels)
}

# x %in% table: a logical tensor of x's length (no dimensions, no names). `table` is a tensor
# or an R numeric or logical vector. As match() does, both sides are compared in a common
# type: integers (and logicals) with integers, float32 with float32, anything else as
# doubles, which hold every float32 and integer value exactly.
tensor_in <- function(x, table) {
  arg_tensor(x, "x")
  if (!is_tensor(table) && !is.null(table) && !(is.atomic(table) && (is.numeric(table) || is.logical(table)))) {
    stop("`table` must be a quillmere tensor or a numeric or logical vector.", call. = FALSE)
  }
  n <- length(x)
  if (length(table) == 0) return(qm_tensor(logical(n)))
  table_dtype <- if (is_tensor(table)) table@dtype else if (is.double(table)) "float64" else "integer"
  dtype <- if (x@dtype == table_dtype) x@dtype else "float64"
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  if (x@dtype != dtype) x <- scratch$keep(qm_cast(x, dtype))
  table <- operand_in_dtype(table, dtype, scratch)
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_match_in, live_handle(x), live_handle(table)))
  new_tensor(handle, n, "integer", has_dim = FALSE, logical = TRUE)
}

# tabulate(bin, nbins): an integer tensor counting the values equal to each of 1 .. nbins,
# NA and values outside ignored; non-integer bins are truncated as as.integer() does. By
# default nbins is max(1, bin) over the values present, as in base R.
tensor_tabulate <- function(bin, nbins = NULL) {
  arg_tensor(bin, "bin")
  if (isTRUE(bin@logical)) stop("'bin' must be numeric or a factor", call. = FALSE)
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  if (bin@dtype != "integer") bin <- scratch$keep(qm_cast(bin, "integer"))
  if (is.null(nbins)) {
    largest <- if (present_count(bin) > 0) as.vector(scratch$keep(max(bin, na.rm = TRUE))) else 1L
    nbins <- max(1L, largest)
  }
  if (!is.numeric(nbins) || length(nbins) != 1) stop("`nbins` must be one number.", call. = FALSE)
  if (!is.na(nbins) && nbins > .Machine$integer.max) stop("attempt to make a table with >= 2^31 elements", call. = FALSE)
  nbins <- as.integer(nbins)
  if (is.na(nbins)) stop("invalid value of 'nbins'", call. = FALSE)
  if (nbins < 0) stop("invalid 'nbin' argument", call. = FALSE)
  if (nbins == 0) return(integer())
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_tabulate, live_handle(bin), nbins))
  new_tensor(handle, nbins, "integer", has_dim = FALSE)
}

# median(x, na.rm =) as base R's median.default: a one-value tensor. NA (NaN for float32) of
# x's type when a value is missing and na.rm is FALSE, or when none is left; otherwise the
# middle order statistic (x's type) or the mean of the middle two (a double; float32 stays
# float32).
tensor_median <- function(x, na.rm = FALSE) {
  arg_tensor(x, "x")
  arg_flag(na.rm, "na.rm")
  kept <- present_count(x)
  if ((!na.rm && kept < length(x)) || kept == 0) {
    return(scalar_like(if (isTRUE(x@logical)) NA else if (x@dtype == "integer") NA_integer_ else NA_real_, x))
  }
  half <- (kept + 1) %/% 2
  if (kept %% 2 == 1) return(scalar_like(order_statistics(x, half), x))
  scalar_like(mean(order_statistics(x, half + 0:1)), x, if (x@dtype == "float32") "float32" else "float64")
}

# quantile(x, probs, na.rm =, names =) as base R's default type 7: a tensor of doubles
# (float32 for a float32 tensor) named "0%", "25%", ... as quantile() names them. Only the
# order statistics the probabilities fall between are gathered.
tensor_quantile <- function(x, probs = seq(0, 1, 0.25), na.rm = FALSE, names = TRUE) {
  arg_tensor(x, "x")
  arg_flag(na.rm, "na.rm")
  arg_flag(names, "names")
  if (!is.numeric(probs) && !(is.logical(probs) && all(is.na(probs)))) {
    stop("`probs` must be numeric.", call. = FALSE)
  }
  n <- present_count(x)
  if (!na.rm && n < length(x)) stop("missing values and NaN's not allowed if 'na.rm' is FALSE", call. = FALSE)
  eps <- 100 * .Machine$double.eps
  p_ok <- !is.na(probs)
  if (any(p_ok & (probs < -eps | probs > 1 + eps))) stop("'probs' outside [0,1]", call. = FALSE)
  probs <- pmax(0, pmin(1, probs))
  np <- length(probs)
  if (np == 0) return(numeric())
  # base R's type 7 with x[k] read from the gathered order statistics
  index <- 1 + max(n - 1, 0) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  ranks <- if (n == 0) numeric() else unique(c(lo, hi)[p_ok])
  sorted <- if (length(ranks)) order_statistics(x, ranks) else empty_like(x)
  at <- function(k) sorted[match(k, ranks)]
  qs <- at(lo)
  i <- which(!p_ok | (index > lo & at(hi) != qs))
  h <- (index - lo)[i]
  qs[i] <- (1 - h) * qs[i] + h * at(hi[i])
  if (names) names(qs) <- names(stats::quantile(0, probs))
  qm_tensor(qs, if (x@dtype == "float32") "float32" else "float64")
}

#' Sorting and order statistics on the device
#'
#' `sort()`, `unique()`, `duplicated()`, `%in%`, `tabulate()`, `median()` and `quantile()`
#' of a tensor give base R's answer, worked out by a stable radix sort on the device (ties
#' in input order, `-0` equal to `0`, `NA` and `NaN` last); only the few order statistics a
#' median or quantile needs come back to the host. `qm_order(x, decreasing)` is `order()` on
#' the device: an integer tensor of positions. `order()` itself dispatches on `...`, and a
#' generic of it would mask base R's, so `order()` and `rank()` of a tensor run in base R on
#' the downloaded values (through `xtfrm()`).
#'
#' `sort()` drops missing values (base R's default `na.last = NA`); other `na.last`
#' values, and `partial`, go to base R. `duplicated()` and `unique()` compare values on the
#' device for vectors and one-dimensional arrays; of a matrix they compare rows, which base
#' R does on the downloaded matrix. `quantile()` is type 7, base R's default; other types go
#' to base R.
#'
#' @param x,bin A `quillmere_tensor`.
#' @param decreasing Sort in decreasing order.
#' @param na.last,type,incomparables,fromLast,nbins,probs,names As for the base
#'   functions.
#' @param table A tensor or an R vector.
#' @param na.rm Leave out missing values.
#' @param ... Passed to base R where it answers.
#' @return A `quillmere_tensor` (an empty R vector where base R's answer is empty).
#' @examplesIf qm_available()
#' x <- qm_tensor(c(b = 3, a = NA, c = 1, d = 3))
#' sort(x)
#' qm_order(x, decreasing = TRUE)
#' unique(x)
#' duplicated(x)
#' x %in% c(1, 2)
#' tabulate(qm_tensor(c(2L, 3L, 3L, 5L)))
#' median(x, na.rm = TRUE)
#' quantile(x, na.rm = TRUE)
#' @name tensor-sorting
NULL

#' @rdname tensor-sorting
#' @export
qm_order <- function(x, decreasing = FALSE) tensor_order(x, decreasing)

#' @rdname tensor-sorting
#' @export
sort.quillmere_tensor <- function(x, decreasing = FALSE, na.last = NA, ...) {
  if (!is.na(na.last) || ...length()) return(sort(host_value(x), decreasing = decreasing, na.last = na.last, ...))
  tensor_sort(x, decreasing)
}

#' @rdname tensor-sorting
#' @export
unique.quillmere_tensor <- function(x, incomparables = FALSE, ...) {
  if (!isFALSE(incomparables) || ...length() || rows_compared(x)) {
    return(unique(host_value(x), incomparables = incomparables, ...))
  }
  tensor_unique(x)
}

#' @rdname tensor-sorting
#' @export
duplicated.quillmere_tensor <- function(x, incomparables = FALSE, fromLast = FALSE, ...) {
  if (!isFALSE(incomparables) || ...length() || rows_compared(x)) {
    return(duplicated(host_value(x), incomparables = incomparables, fromLast = fromLast, ...))
  }
  tensor_duplicated(x, fromLast)
}

#' @rdname tensor-sorting
#' @export
setMethod("%in%", signature("quillmere_tensor", "ANY"), function(x, table) tensor_in(x, table))

#' @rdname tensor-sorting
#' @export
setMethod("tabulate", "quillmere_tensor", function(bin, nbins = NULL) tensor_tabulate(bin, nbins))

#' @rdname tensor-sorting
#' @export
median.quillmere_tensor <- function(x, na.rm = FALSE, ...) tensor_median(x, na.rm)

#' @rdname tensor-sorting
#' @export
quantile.quillmere_tensor <- function(x, probs = seq(0, 1, 0.25), na.rm = FALSE, names = TRUE, type = 7, ...) {
  if (!identical(as.numeric(type), 7) || ...length()) {
    return(stats::quantile(host_value(x), probs = probs, na.rm = na.rm, names = names, type = type, ...))
  }
  tensor_quantile(x, probs, na.rm, names)
}

# duplicated() and unique() of a matrix or array compare rows: base R answers those.
rows_compared <- function(x) x@has_dim && length(x@shape) > 1
