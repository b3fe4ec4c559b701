# The functions of R's Math group that run on the device, by the names the unary kernels
# know them.
math_functions <- c("abs", "sign", "sqrt", "floor", "ceiling", "trunc", "round", "exp", "expm1", "log",
                    "log1p", "log2", "log10", "cos", "sin", "tan", "tanh")

#' Math functions on tensors
#'
#' `abs()`, `sign()`, `sqrt()`, `floor()`, `ceiling()`, `trunc()`, `round()` (with
#' `digits`), `exp()`, `expm1()`, `log()` (with `base`), `log1p()`, `log2()`, `log10()`,
#' `cos()`, `sin()`, `tan()`, `tanh()`, `cumsum()`, `cumprod()`, `cummax()` and `cummin()` work on tensors as base R works on
#' vectors and matrices: the same values, `NA` and `NaN` kept as they are, the warning
#' "NaNs produced" where a function makes a `NaN` from a number, and base R's result types
#' (`abs()` keeps integers; the other functions give `"float64"` for integer tensors).
#' `"float32"` tensors stay `"float32"`.
#'
#' @details
#' `cumsum()` returns a dimensionless tensor of cumulative sums in column-major order,
#' accumulated in double precision for both floating types. For integer tensors, as in R,
#' every sum from the first `NA` on is `NA`, and so is every sum from the first one outside
#' the integer range on (with R's warning).
#'
#' @param x A `quillmere_tensor`.
#' @param ... `digits` for `round()` (one number, default 0), `base` for `log()` (one
#'   number, default `exp(1)`); nothing for the others.
#' @return A `quillmere_tensor`.
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(c(-1.5, 0, 2.25, NA), 2))
#' abs(x)
#' round(x * 10, -1)
#' log(abs(x) + 1, base = 2)
#' sqrt(x)  # NaNs produced
#' cumsum(x)
#' @export
Math.quillmere_tensor <- function(x, ...) {
  op <- .Generic
  if (op == "cumsum") {
    if (...length()) stop("`cumsum` takes one quillmere tensor.", call. = FALSE)
    return(tensor_cumsum(x))
  }
  if (op %in% c("cumprod", "cummax", "cummin")) {
    if (...length()) stop(sprintf("`%s` takes one quillmere tensor.", op), call. = FALSE)
    return(tensor_cumulative(x, op))
  }
  if (!op %in% math_functions) stop(sprintf("`%s` is not supported for quillmere tensors.", op), call. = FALSE)
  param <- 0
  if (op == "round") {
    param <- math_argument(list(...), "digits", 0)
  } else if (op == "log") {
    base <- math_argument(list(...), "base", NULL)
    if (!is.null(base) && is.na(base)) return(log_missing_base(x, base))
    if (!is.null(base)) {
      # R takes bases 10 and 2 through log10 and log2, any other through log(x) / log(base).
      if (base == 10) op <- "log10" else if (base == 2) op <- "log2" else { op <- "logbase"; param <- base }
    }
  } else if (...length()) {
    stop(sprintf("`%s` takes one quillmere tensor.", op), call. = FALSE)
  }
  if (x@dtype == "integer" && op != "abs") x <- qm_cast(x, "float64")
  qm_ensure_kernels()
  out <- qm_retry(.Call(C_quillmere_cuda_unary, live_handle(x), op, as.double(param)))
  if (out$nan_made) warning("NaNs produced", call. = FALSE)
  same_names(new_tensor(out$storage, x@shape, x@dtype, x@has_dim), x)
}

# round's digits or log's base: named, or the first argument after x; one number.
math_argument <- function(args, name, default) {
  if (length(args) == 0) return(default)
  if (length(args) > 1 || !(is.null(names(args)) || names(args) %in% c("", name))) {
    stop(sprintf("Only `%s` may follow the tensor.", name), call. = FALSE)
  }
  value <- args[[1]]
  if (inherits(value, "quillmere_tensor")) value <- as.vector(value)
  if (is.logical(value)) value <- as.double(value)  # log(x, NA) is NA, as in base R
  if (!is.numeric(value) || length(value) != 1) stop(sprintf("`%s` must be a single number.", name), call. = FALSE)
  as.double(value)
}

tensor_cumsum <- function(x) {
  qm_ensure_kernels()
  out <- qm_retry(.Call(C_quillmere_cuda_cumsum, live_handle(x)))
  if (out$overflow) warning("integer overflow in 'cumsum'; use 'cumsum(as.numeric(.))'", call. = FALSE)
  new_tensor(out$storage, length(x), x@dtype, has_dim = FALSE, names = x@value_names)
}

# log(x, base) with a missing base: every value is NA for base NA; for base NaN, NaN but
# where x is NA, as R gives them (without a warning).
log_missing_base <- function(x, base) {
  scratch <- scratch_tensors()
  on.exit(scratch$release())
  dtype <- if (x@dtype == "float32") "float32" else "float64"
  out <- if (is.nan(base)) {
    qm_ifelse(scratch$keep(scratch$keep(is.na(x)) & scratch$keep(!scratch$keep(is.nan(x)))), NA_real_, NaN)
  } else {
    qm_ifelse(scratch$keep(is.na(x) | TRUE), NA_real_, NA_real_)
  }
  if (out@dtype != dtype) out <- qm_cast(out, dtype)
  same_names(out, x)
}

# cumprod, cummax and cummin in column-major order, as base R gives them: cumprod of
# integers is double, the extremes keep the type, and names of a vector are kept.
tensor_cumulative <- function(x, op) {
  qm_ensure_kernels()
  handle <- qm_retry(.Call(C_quillmere_cuda_cumulative, live_handle(x), op))
  dtype <- if (op == "cumprod" && x@dtype == "integer") "float64" else x@dtype
  new_tensor(handle, length(x), dtype, has_dim = FALSE, names = x@value_names)
}
