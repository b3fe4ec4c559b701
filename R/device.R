#' Is a usable GPU stack present?
#'
#' `qm_available()` is `TRUE` when the CUDA driver and cuBLAS can be loaded and the driver
#' reports a device. `qm_diagnostics()` gives the details: the driver version, the device
#' count, whether cuSOLVER loaded, the reason when something is missing, and the files the
#' libraries were loaded from. Neither ever raises an error for a missing or broken stack.
#' Which files are tried is told in [quillmere] ("Choosing the device stack"):
#' `QUILLMERE_SIMULATOR_DIR` selects a whole stack, and a path variable one library.
#'
#' @return `qm_available()`: `TRUE` or `FALSE`. `qm_diagnostics()`: a list with elements
#'   `installed`, `available`, `device_count`, `version`, `reason`, `detection_error`,
#'   `driver_version`, `cublas_loaded`, `cusolver_loaded`, `cusolver_error` and
#'   `libraries`, the file each of `driver`, `cublas` and `cusolver` was loaded from (`NA`
#'   for one not loaded).
#' @examples
#' qm_available()
#' d <- qm_diagnostics()
#' d$reason
#' d$libraries  # the files loaded; ?quillmere tells how they are chosen
#' @export
qm_available <- function() isTRUE(qm_diagnostics()$available)

#' @rdname qm_available
#' @export
qm_diagnostics <- function() {
  c(.Call(C_quillmere_cuda_diagnostics), list(libraries = .Call(C_quillmere_cuda_library_files)))
}

#' Device memory
#'
#' `qm_memory()` reports the device's free, total and used bytes as the driver sees them,
#' and the bytes this package holds now and at its peak. `reset = TRUE` lowers the peak to
#' the current value.
#'
#' @param reset `TRUE` to reset the package's peak byte count.
#' @return A list with `free`, `total`, `used`, `current` and `peak` (bytes, as doubles).
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(0, 100, 100))  # 80,000 bytes on the device
#' qm_memory()[c("current", "peak")]
#' qm_release(x)  # freed now, not at the next garbage collection
#' qm_memory()$current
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
#' @examplesIf qm_available()
#' x <- exp(qm_tensor(seq(0, 1, by = 0.25)))  # queued on the device
#' qm_synchronize()  # waits for it, and raises any error a kernel met
#' as.vector(x)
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
