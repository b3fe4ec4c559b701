# Argument checks for the exported functions. Each runs in R before any device work, names
# the argument and says what it was given, so a slip is reported in the caller's terms and
# never as R's internal text or a native message about a parameter the caller never saw.

# A short description of any R value, for messages: "NULL", "a character vector of length 2",
# "a 3 x 4 double matrix", "a float32 tensor of shape 2 x 3", ...
describe_value <- function(value) {
  shape_text <- function(dims) paste(dims, collapse = " x ")
  if (is.null(value)) return("NULL")
  if (is_tensor(value)) return(sprintf("a %s tensor of shape %s", value@dtype, shape_text(value@shape)))
  if (is_sparse(value)) return(sprintf("a %s sparse matrix", shape_text(value@shape)))
  if (is.data.frame(value)) return(sprintf("a data frame (%s)", shape_text(dim(value))))
  if (is.factor(value)) return("a factor")
  if (is.function(value)) return("a function")
  if (isS4(value)) {
    dims <- tryCatch(dim(value), error = function(e) NULL)
    what <- sprintf("a \"%s\" object", class(value)[1])
    return(if (length(dims) == 2) sprintf("%s (%s)", what, shape_text(dims)) else what)
  }
  if (is.list(value)) return(sprintf("a list of length %d", length(value)))
  if (!is.atomic(value)) return(sprintf("an object of type \"%s\"", typeof(value)))
  type <- typeof(value)
  if (is.matrix(value)) return(sprintf("a %s %s matrix", shape_text(dim(value)), type))
  if (is.array(value)) return(sprintf("a %s %s array", shape_text(dim(value)), type))
  if (length(value) == 0) return(sprintf("an empty %s vector", type))
  if (length(value) == 1) {
    shown <- if (is.character(value)) encodeString(value, quote = "\"") else format(value)
    return(sprintf("%s (%s)", shown, type))
  }
  sprintf("%s %s vector of length %d", if (type %in% c("integer", "S4")) "an" else "a", type, length(value))
}

refuse_argument <- function(arg, expected, value) {
  stop(sprintf("`%s` must be %s, not %s.", arg, expected, describe_value(value)), call. = FALSE)
}

arg_tensor <- function(value, arg, matrix = FALSE) {
  if (!is_tensor(value)) refuse_argument(arg, if (matrix) "a matrix tensor" else "a quillmere tensor", value)
  if (matrix && length(value@shape) != 2) refuse_argument(arg, "a matrix tensor", value)
  invisible(value)
}

arg_sparse <- function(value, arg) {
  if (!is_sparse(value)) refuse_argument(arg, "a quillmere sparse matrix (see `qm_sparse()`)", value)
  invisible(value)
}

arg_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) refuse_argument(arg, "TRUE or FALSE", value)
  isTRUE(value)
}

# One whole number in [lower, upper], as an integer.
arg_count <- function(value, arg, lower = 1, upper = .Machine$integer.max) {
  ok <- is.numeric(value) && !is.object(value) && length(value) == 1 && is.finite(value) &&
    value == trunc(value) && value >= lower && value <= upper
  if (!ok) {
    range <- if (upper >= .Machine$integer.max) sprintf("at least %d", as.integer(lower))
             else if (upper < lower) "a valid count (there is none for this input)"
             else sprintf("between %d and %d", as.integer(lower), as.integer(upper))
    refuse_argument(arg, paste("a whole number", range), value)
  }
  as.integer(value)
}

arg_positive_number <- function(value, arg) {
  if (!is.numeric(value) || is.object(value) || length(value) != 1 || !is.finite(value) || value <= 0) {
    refuse_argument(arg, "one positive finite number", value)
  }
  as.double(value)
}

# One of `choices` (partial matching, as match.arg does); the whole default vector picks the
# first, so `metric = c("euclidean", "cosine")` in a signature works as in base R.
arg_choice <- function(value, arg, choices) {
  if (identical(value, choices)) return(choices[1])
  picked <- if (is.character(value) && length(value) == 1 && !is.na(value)) pmatch(value, choices) else NA
  if (is.na(picked)) {
    refuse_argument(arg, paste0("one of ", paste0("\"", choices, "\"", collapse = ", ")), value)
  }
  choices[picked]
}

# Numeric data that becomes a float64 matrix: a tensor of two dimensions, a numeric or
# logical vector or matrix, a data frame of numeric columns, or a Matrix object (densified).
arg_matrix_data <- function(value, arg) {
  if (is_tensor(value)) {
    if (length(value@shape) != 2) refuse_argument(arg, "a matrix tensor", value)
    return(invisible(value))
  }
  if (is.data.frame(value)) {
    numeric_columns <- vapply(value, function(column) (is.numeric(column) || is.logical(column)) && !is.object(column), TRUE)
    if (!all(numeric_columns)) {
      stop(sprintf("`%s` must be numeric: column%s %s of the data frame %s not.", arg,
                   if (sum(!numeric_columns) > 1) "s" else "",
                   paste(encodeString(names(value)[!numeric_columns], quote = "\""), collapse = ", "),
                   if (sum(!numeric_columns) > 1) "are" else "is"), call. = FALSE)
    }
  } else if (!(is_matrix_package_object(value) ||
               (is.atomic(value) && (is.numeric(value) || is.logical(value)) && !is.object(value) && length(dim(value)) <= 2))) {
    refuse_argument(arg, "a numeric matrix, data frame or matrix tensor", value)
  }
  if (any(dim(value) == 0) || length(value) == 0) refuse_argument(arg, "a non-empty matrix", value)
  invisible(value)
}

# The dimensions matrix data has once it is a matrix (a vector is one column).
data_dims <- function(value) {
  if (is_tensor(value) || is_sparse(value)) value@shape else if (length(dim(value)) == 2) dim(value) else c(length(value), 1L)
}

is_matrix_package_object <- function(value) isS4(value) && methods::is(value, "Matrix")

# "`a` (3 x 4) and `b` (5 x 2)": two operands and their shapes, for messages.
shapes_of <- function(arg_a, a, arg_b, b) {
  shape <- function(v) paste(data_dims(v), collapse = " x ")
  sprintf("`%s` (%s) and `%s` (%s)", arg_a, shape(a), arg_b, shape(b))
}

# The device finds some faults in the data itself (non-finite values) on the way; those are
# restated in the caller's terms, and every other error passes through unchanged.
restating_native_errors <- function(expr, messages) {
  tryCatch(expr, error = function(e) {
    said <- messages[conditionMessage(e)]
    if (is.na(said)) stop(e)
    stop(unname(said), call. = FALSE)
  })
}
