#' Is a usable GPU stack present?
#'
#' `qm_available()` is `TRUE` when the CUDA driver and cuBLAS can be loaded and the driver
#' reports a device. `qm_diagnostics()` gives the details: the driver version, the device
#' count, whether cuSOLVER loaded, and the reason when something is missing. Neither ever
#' raises an error for a missing or broken stack.
#'
#' @return `qm_available()`: `TRUE` or `FALSE`. `qm_diagnostics()`: a list with elements
#'   `installed`, `available`, `device_count`, `version`, `reason`, `detection_error`,
#'   `driver_version`, `cublas_loaded`, `cusolver_loaded` and `cusolver_error`.
#' @examples
#' qm_available()
#' str(qm_diagnostics())
#' @export
qm_available <- function() isTRUE(qm_diagnostics()$available)

#' @rdname qm_available
#' @export
qm_diagnostics <- function() .Call(C_quillmere_cuda_diagnostics)

#' Device memory
#'
#' `qm_memory()` reports the device's free, total and used bytes as the driver sees them,
#' and the bytes this package holds now and at its peak. `reset = TRUE` lowers the peak to
#' the current value.
#'
#' @param reset `TRUE` to reset the package's peak byte count.
#' @return A list with `free`, `total`, `used`, `current` and `peak` (bytes, as doubles).
#' @examples
#' if (qm_available()) qm_memory()
#' @export
qm_memory <- function(reset = FALSE) {
  reset <- arg_flag(reset, "reset")
  device <- .Call(C_quillmere_cuda_memory_info)
  own <- .Call(C_quillmere_cuda_memory_tracker, reset)
  c(device, own)
}

#' Wait for queued device work
#'
#' Device work runs asynchronously; `qm_synchronize()` waits for all of it and raises any
#' error a kernel met while running.
#'
#' @return `TRUE`, invisibly.
#' @examples
#' if (qm_available()) qm_synchronize()
#' @export
qm_synchronize <- function() invisible(.Call(C_quillmere_cuda_synchronize))

# The package's kernels are loaded on first need, not when the package loads, so that the
# package loads on machines without a GPU.
qm_ensure_kernels <- function() {
  if (isTRUE(qm_state$kernels_loaded)) return(invisible(TRUE))
  path <- system.file("ptx", "quillmere.ptx", package = "quillmere")
  if (!nzchar(path)) stop("The quillmere PTX module is not installed with the package.", call. = FALSE)
  qm_retry(.Call(C_quillmere_cuda_load_kernels, path))
  qm_state$kernels_loaded <- TRUE
  invisible(TRUE)
}

qm_state <- new.env(parent = emptyenv())

# Runs a device call; when the driver reports that device memory ran out, collects garbage
# once (memory held only by unreachable handles is freed by their finalizers) and tries
# again. Errors keep their class (a device failure stays a "quillmere_cuda_error" with its
# status) and lose the internal .Call.
qm_retry <- function(expr) {
  call <- substitute(expr)
  env <- parent.frame()
  fail <- function(e) {
    e$call <- NULL
    stop(e)
  }
  out_of_memory <- function(e) inherits(e, "quillmere_cuda_error") && identical(e$status, 2L)
  tryCatch(eval(call, env), error = function(e) {
    if (!out_of_memory(e)) fail(e)
    gc()
    tryCatch(eval(call, env), error = fail)
  })
}
