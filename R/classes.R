# Tensors and sparse handles are S4 classes, as R's matrix packages keep matrices that live
# elsewhere: base R's primitives (`[`, `%*%`, `dim`, the group generics) dispatch to their
# methods internally, and functions such as colSums() or crossprod() become S4 generics made
# from the base function, whose default is that function. Whichever package is attached last,
# its generic and Matrix's share one methods table, so every class keeps its own answer and
# nothing on the search path changes behaviour.
#
# Names never reach a kernel: they live in the object on the host (`axis_names` for arrays,
# `value_names` for dimensionless tensors) and are carried by base R's rules.
#
# `state` is an environment shared by every copy of the object; it records an explicit
# release, so that a handle whose pointer is empty can be told apart from one that came back
# from saveRDS(), which keeps no device memory.

#' Tensor and sparse matrix classes
#'
#' A `quillmere_tensor` is a dense tensor in device memory, a `quillmere_sparse` a CSR sparse
#' matrix there. Both are S4 objects that hold an external pointer to the device data and,
#' on the host, the shape, the element type and the names. Use [qm_tensor()] and
#' [qm_sparse()] to make them, and the base R functions documented with them to work on
#' them; the slots are internal.
#'
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(1:6, 2))
#' is(x, "quillmere_tensor")
#' c(dim(x), length(x))
#' s <- qm_sparse(diag(3))
#' is(s, "quillmere_sparse")
#' dim(s)
#' qm_release(s)
#' @name quillmere-classes
#' @aliases quillmere_tensor-class quillmere_sparse-class
#' @exportClass quillmere_tensor quillmere_sparse
#' @importFrom methods setClass setMethod setGeneric setValidity new is slot validObject
#'   callGeneric show
#' @importFrom utils str head tail
#' @importFrom stats cov cor median quantile var sd
NULL

setClass("quillmere_tensor",
         slots = c(handle = "externalptr", shape = "integer", dtype = "character", has_dim = "logical",
                   logical = "logical", axis_names = "ANY", value_names = "ANY", state = "environment"))

setClass("quillmere_sparse",
         slots = c(handle = "externalptr", shape = "integer", axis_names = "ANY", state = "environment"))

# `logical` marks an integer tensor of 0, 1 and NA that stands for R logicals.
# Every result is a copy of one empty object made once per session with its slots filled in
# directly: methods::new() checks each slot against the class on every call, which cost a
# small operation more than its device work. The values here are the package's own, of the
# slots' classes.
object_template <- function(class) {
  key <- if (class == "quillmere_tensor") "tensor_template" else "sparse_template"
  template <- qm_state[[key]]
  if (is.null(template)) {
    template <- if (class == "quillmere_tensor") {
      methods::new(class, handle = methods::new("externalptr"), shape = integer(), dtype = "float64",
                   has_dim = FALSE, logical = FALSE, axis_names = NULL, value_names = NULL, state = emptyenv())
    } else {
      methods::new(class, handle = methods::new("externalptr"), shape = integer(), axis_names = NULL,
                   state = emptyenv())
    }
    assign(key, template, envir = qm_state)
  }
  template
}

# The empty tensor every result copies (object_template), fetched on the hot path without
# building its key.
tensor_template <- function() {
  x <- qm_state$tensor_template
  if (is.null(x)) object_template("quillmere_tensor") else x
}

new_tensor <- function(handle, shape, dtype, has_dim = length(shape) > 1, logical = FALSE,
                       dimnames = NULL, names = NULL) {
  x <- tensor_template()
  attr(x, "handle") <- handle
  attr(x, "shape") <- as.integer(shape)
  attr(x, "dtype") <- dtype
  attr(x, "has_dim") <- isTRUE(has_dim)
  attr(x, "logical") <- isTRUE(logical) && dtype == "integer"
  attr(x, "state") <- new.env(parent = emptyenv())
  if (!is.null(dimnames)) x@axis_names <- clean_dimnames(dimnames, x)
  if (!is.null(names)) x@value_names <- clean_names(names, x)
  x
}

new_sparse <- function(handle, shape, dimnames = NULL) {
  x <- object_template("quillmere_sparse")
  attr(x, "handle") <- handle
  attr(x, "shape") <- as.integer(shape)
  attr(x, "state") <- new.env(parent = emptyenv())
  if (!is.null(dimnames)) x@axis_names <- clean_dimnames(dimnames, x)
  x
}

# inherits() answers for S4 classes and their subclasses as is() does, without is()'s
# class-table lookups in R code on every call.
is_tensor <- function(x) inherits(x, "quillmere_tensor")
is_sparse <- function(x) inherits(x, "quillmere_sparse")

# A restored handle's pointer is empty although nobody released it: device memory cannot be
# saved with the object.
empty_pointer <- function(handle) {
  if (is.null(qm_state$null_pointer)) assign("null_pointer", methods::new("externalptr"), envir = qm_state)
  identical(handle, qm_state$null_pointer)
}

live_handle <- function(x) {
  handle <- x@handle
  if (empty_pointer(handle) && !isTRUE(x@state$released)) {
    what <- if (is_sparse(x)) "quillmere sparse matrix" else "quillmere tensor"
    stop(sprintf(paste0("This %s was restored from a saved session or serialized object, and device ",
                        "memory cannot be saved: its values are gone. Save `as.matrix(x)` (or ",
                        "`qm_download(x)`) instead and upload it again after loading."), what),
         call. = FALSE)
  }
  handle
}

# dimnames as base R keeps them: NULL when every entry is NULL, character entries, and
# each entry's length equal to its extent (R's error otherwise).
clean_dimnames <- function(value, x) {
  if (is.null(value)) return(NULL)
  shape <- x@shape
  if (is_tensor(x) && !x@has_dim) stop("'dimnames' applied to non-array", call. = FALSE)
  if (!is.list(value)) stop("'dimnames' must be a list", call. = FALSE)
  if (length(value) != length(shape)) {
    stop(sprintf("length of 'dimnames' [%d] must match that of 'dims' [%d]", length(value), length(shape)),
         call. = FALSE)
  }
  labels <- names(value)
  value <- lapply(seq_along(value), function(k) {
    v <- value[[k]]
    if (is.null(v) || (length(v) == 0 && shape[k] != 0)) return(NULL)
    if (length(v) != shape[k]) {
      stop(sprintf("length of 'dimnames' [%d] not equal to array extent", k), call. = FALSE)
    }
    if (is.character(v)) v else as.character(v)
  })
  names(value) <- labels
  if (all(vapply(value, is.null, TRUE))) return(NULL)
  value
}

clean_names <- function(value, x) {
  if (is.null(value)) return(NULL)
  n <- prod(x@shape)
  value <- as.character(value)
  if (length(value) > n) {
    stop(sprintf("'names' attribute [%d] must be the same length as the vector [%d]", length(value), n),
         call. = FALSE)
  }
  if (length(value) < n) value <- c(value, rep(NA_character_, n - length(value)))
  value
}


# `to` with the names of `from`, for results of the same shape (casts, Math, unary operators).
same_names <- function(to, from) {
  to@axis_names <- from@axis_names
  to@value_names <- from@value_names
  to
}
