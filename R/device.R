#' Is a usable GPU stack present?
#'
#' `qm_available()` is `TRUE` when the CUDA driver and cuBLAS can be loaded and the driver
#' reports a device. `qm_diagnostics()` gives the details: the driver version, the device
#' count, whether cuSOLVER loaded, the reason when something is missing, and the files the
#' libraries were loaded from. Neither ever raises an error for a missing or broken stack.
#' Which files are tried is told in [quillmere] ("Choosing the device stack"):
#' `QUILLMERE_SIMULATOR_DIR` selects a whole stack, and a path variable one library.
#'
#' A device fault such as an illegal memory access (CUDA error 700) or a failed kernel
#' (719) leaves the device unusable for the rest of the R session, as the CUDA driver
#' documents. The call that met the fault reports it; from then on the device is *lost*:
#' `qm_available()` is `FALSE`, every function that needs the device fails at once with an
#' error of class `quillmere_device_lost` saying which call failed and that R must be
#' restarted, and device memory that can no longer be freed is taken off the package's
#' byte count (a warning says so, once).
#'
#' @return `qm_available()`: `TRUE` or `FALSE`. `qm_diagnostics()`: a list with elements
#'   `installed`, `available`, `device_count`, `version`, `reason`, `detection_error`,
#'   `driver_version`, `cublas_loaded`, `cusolver_loaded`, `cusolver_error`,
#'   `libraries`, the file each of `driver`, `cublas` and `cusolver` was loaded from (`NA`
#'   for one not loaded), and `device_lost`: `NULL` while the device works, otherwise a list
#'   with the lost-device `message`, the CUDA `error` text, its `status` and `status_name`,
#'   the `call` that met it, the native `routine` that was running, and the
#'   `uncounted_bytes` taken off the byte count since.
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
  lost <- .Call(C_quillmere_cuda_device_lost, FALSE)
  c(.Call(C_quillmere_cuda_diagnostics),
    list(libraries = .Call(C_quillmere_cuda_library_files),
         device_lost = if (lost$lost) lost[c("message", "error", "status", "status_name", "call", "routine",
                                             "uncounted_bytes")]))
}

# Device memory that a lost device could not free is taken off the package's byte count;
# the user is told once per loss (a lost device stays lost, so in practice once a session).
qm_note_lost_memory <- function() {
  lost <- .Call(C_quillmere_cuda_device_lost, FALSE)
  if (!lost$lost || lost$uncounted_bytes <= 0 || identical(qm_state$noted_loss, lost$losses)) {
    return(invisible(FALSE))
  }
  qm_state$noted_loss <- lost$losses
  warning(warningCondition(
    sprintf(paste("The CUDA device was lost, so %s bytes of device memory could not be freed;",
                  "they are no longer counted as held by quillmere and come back only when R exits."),
            format(lost$uncounted_bytes, big.mark = ",", scientific = FALSE)),
    class = "quillmere_lost_memory"))
  invisible(TRUE)
}

#' Device memory
#'
#' `qm_memory()` reports the device's free, total and used bytes as the driver sees them,
#' the bytes this package holds now and at its peak, and the bytes its pool keeps.
#' `reset = TRUE` lowers the peak to the current value.
#'
#' Freed device memory is kept in a pool for the next allocation of the same size, as GPU
#' libraries do: allocating and freeing on the device each cost tens of microseconds, and a
#' free waits for the device. The pool holds at most 1 GiB, in blocks of at most 256 MiB, and
#' gives everything back before an allocation would run out of memory. `trim_pool = TRUE`
#' gives it back now (to leave the memory to another process). The environment variable
#' `QUILLMERE_DEVICE_POOL=off`, set before the first allocation, turns the pool off.
#'
#' @param reset `TRUE` to reset the package's peak byte count.
#' @param trim_pool `TRUE` to give the pool's blocks back to the device first.
#' @return A list with `free`, `total`, `used`, `current`, `peak` and `pool` (bytes, as
#'   doubles). `current` counts what tensors and sparse matrices hold, not the pool.
#' @examplesIf qm_available()
#' x <- qm_tensor(matrix(0, 100, 100))  # 80,000 bytes on the device
#' qm_memory()[c("current", "peak")]
#' qm_release(x)  # freed now, not at the next garbage collection
#' qm_memory()[c("current", "pool")]
#' qm_memory(trim_pool = TRUE)$pool
#' @export
qm_memory <- function(reset = FALSE, trim_pool = FALSE) {
  reset <- arg_flag(reset, "reset")
  trim_pool <- arg_flag(trim_pool, "trim_pool")
  pool <- .Call(C_quillmere_cuda_device_pool, trim_pool)
  device <- .Call(C_quillmere_cuda_memory_info)
  own <- .Call(C_quillmere_cuda_memory_tracker, reset)
  c(device, own, list(pool = pool$bytes))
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
    # the notice must not take the error's place (as it would under options(warn = 2))
    if (inherits(e, "quillmere_device_lost")) try(qm_note_lost_memory(), silent = TRUE)
    stop(e)
  }
  out_of_memory <- function(e) inherits(e, "quillmere_cuda_error") && identical(e$status, 2L)
  tryCatch(eval(call, env), error = function(e) {
    if (!out_of_memory(e)) fail(e)
    gc()
    tryCatch(eval(call, env), error = fail)
  })
}
