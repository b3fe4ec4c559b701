# How the package finds and brings up the driver, cuBLAS and cuSOLVER. Loaded libraries and
# handles are process-wide, so each case runs in a fresh R process.

test_that("without a driver every set-up fails plainly, and a later call searches again", {
  out <- in_fresh_r(function() {
    ns <- asNamespace("quillmere")
    first <- .Call(ns$C_quillmere_cuda_diagnostics)
    errors <- c(sync = error_of(ns$C_quillmere_cuda_synchronize),
                info = error_of(ns$C_quillmere_cuda_memory_info))
    Sys.setenv(QUILLMERE_CUDA_DRIVER_PATH = sim_file("libcuda.so.1"),
               QUILLMERE_CUBLAS_PATH = sim_file("libcublas.so.12"),
               QUILLMERE_CUSOLVER_PATH = sim_file("libcusolver.so.11"))
    list(first = first, errors = errors, second = .Call(ns$C_quillmere_cuda_diagnostics),
         sync = .Call(ns$C_quillmere_cuda_synchronize))
  })
  expect_identical(out$first, list(
    installed = TRUE, available = FALSE, device_count = 0L, version = NA_character_,
    reason = "driver_unavailable", detection_error = "The NVIDIA CUDA Driver library could not be loaded.",
    driver_version = 0L, cublas_loaded = FALSE, cusolver_loaded = FALSE, cusolver_error = NULL))
  expect_equal(unname(out$errors), rep("The NVIDIA CUDA Driver library could not be loaded.", 2))
  expect_identical(out$second[c("available", "reason", "device_count", "version", "driver_version",
                                "cublas_loaded", "cusolver_loaded")],
                   list(available = TRUE, reason = "cuda_available", device_count = 1L, version = "12000",
                        driver_version = 12000L, cublas_loaded = TRUE, cusolver_loaded = TRUE))
  expect_null(out$second$detection_error)
  expect_null(out$second$cusolver_error)
  expect_true(out$sync)
})

test_that("an unloadable or empty path variable falls back to the default library names", {
  cases <- list(
    unloadable = c(QUILLMERE_CUDA_DRIVER_PATH = tempfile(fileext = ".so"),
                   QUILLMERE_CUBLAS_PATH = file.path(tempdir(), "no-cublas.so"),
                   QUILLMERE_CUSOLVER_PATH = "/nonexistent/libcusolver.so"),
    empty = c(QUILLMERE_CUDA_DRIVER_PATH = "", QUILLMERE_CUBLAS_PATH = "", QUILLMERE_CUSOLVER_PATH = "")
  )
  for (case in names(cases)) {
    # The defaults (libcuda.so.1, libcublas.so.12, libcusolver.so.11) are found on the
    # library path, where the simulator's files carry exactly those names.
    env <- c(cases[[case]], LD_LIBRARY_PATH = simulator_dir)
    out <- in_fresh_r(function() .Call(quillmere:::C_quillmere_cuda_diagnostics), env = env)
    expect_true(out$available, label = case)
    expect_true(out$cusolver_loaded, label = case)
    # Without the library path the empty variable is just as unset: nothing is found.
    out <- in_fresh_r(function() .Call(quillmere:::C_quillmere_cuda_diagnostics), env = cases[[case]])
    expect_identical(out$reason, "driver_unavailable", label = case)
  }
})

test_that("driver variants: a missing required symbol fails, the optional attribute does not", {
  no_unload <- in_fresh_r(function() {
    list(diag = .Call(quillmere:::C_quillmere_cuda_diagnostics),
         sync = error_of(quillmere:::C_quillmere_cuda_synchronize),
         info = error_of(quillmere:::C_quillmere_cuda_memory_info))
  }, env = c(simulator_env, QUILLMERE_CUDA_DRIVER_PATH = sim_file("libcuda-no-unload.so")))
  expect_identical(no_unload$diag$reason, "backend_error")
  expect_identical(no_unload$diag$detection_error, "The CUDA Driver library is missing required symbols.")
  expect_identical(no_unload$sync, "The CUDA Driver library is missing required symbols.")
  expect_identical(no_unload$info, "The CUDA Driver library is missing required symbols.")

  no_attribute <- in_fresh_r(function() .Call(quillmere:::C_quillmere_cuda_diagnostics),
                             env = c(simulator_env, QUILLMERE_CUDA_DRIVER_PATH = sim_file("libcuda-no-attribute.so")))
  expect_true(no_attribute$available)
})

test_that("a driver with zero devices reports its version and no devices", {
  out <- in_fresh_r(function() {
    qsim_set_device(count = 0L)
    list(diag = .Call(quillmere:::C_quillmere_cuda_diagnostics),
         sync = error_of(quillmere:::C_quillmere_cuda_synchronize))
  }, env = simulator_env)
  expect_identical(out$diag[c("available", "reason", "detection_error", "device_count", "version", "driver_version")],
                   list(available = FALSE, reason = "backend_error",
                        detection_error = "The CUDA driver reported no devices.", device_count = 0L,
                        version = "12000", driver_version = 12000L))
  expect_identical(out$sync, "The CUDA driver reported no devices.")
})

test_that("driver start-up failures carry the driver's status text, and are retried", {
  out <- in_fresh_r(function() {
    ns <- asNamespace("quillmere")
    qsim_fail_call("cuInit", 999L)
    init <- .Call(ns$C_quillmere_cuda_diagnostics)$detection_error
    qsim_fail_call("cuDevicePrimaryCtxRetain", 2L)
    retain <- error_of(ns$C_quillmere_cuda_synchronize)
    recovered <- .Call(ns$C_quillmere_cuda_diagnostics)$available
    qsim_fail_call("cuCtxSetCurrent", 201L)
    later <- .Call(ns$C_quillmere_cuda_diagnostics)
    list(init = init, retain = retain, recovered = recovered, later = later)
  }, env = simulator_env)
  expect_identical(out$init, "CUDA error 999 (CUDA_ERROR_UNKNOWN): unknown error")
  expect_identical(out$retain, "CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory")
  expect_true(out$recovered)
  # cuBLAS was set up by the earlier call, so it stays reported while the driver step fails now.
  expect_identical(out$later[c("available", "reason", "detection_error", "cublas_loaded", "cusolver_loaded")],
                   list(available = FALSE, reason = "backend_error",
                        detection_error = "CUDA error 201 (CUDA_ERROR_INVALID_CONTEXT): invalid device context",
                        cublas_loaded = TRUE, cusolver_loaded = FALSE))
})

test_that("cuBLAS missing, incomplete or failing to start: the driver alone is not enough", {
  out <- in_fresh_r(function() {
    ns <- asNamespace("quillmere")
    missing <- .Call(ns$C_quillmere_cuda_diagnostics)
    sync <- error_of(ns$C_quillmere_cuda_synchronize)
    Sys.setenv(QUILLMERE_CUBLAS_PATH = sim_file("libcublas.so.12"))
    qsim_fail_call("cublasCreate_v2", 3L)
    create <- .Call(ns$C_quillmere_cuda_diagnostics)
    list(missing = missing, sync = sync, create = create, retry = .Call(ns$C_quillmere_cuda_diagnostics))
  }, env = c(simulator_env, QUILLMERE_CUBLAS_PATH = "/nonexistent/libcublas.so.12"))
  expect_identical(out$missing[c("available", "reason", "detection_error", "cublas_loaded",
                                 "cusolver_loaded", "cusolver_error")],
                   list(available = FALSE, reason = "backend_error",
                        detection_error = "The NVIDIA cuBLAS 12 library could not be loaded.",
                        cublas_loaded = FALSE, cusolver_loaded = FALSE, cusolver_error = NULL))
  expect_identical(out$sync, "The NVIDIA cuBLAS 12 library could not be loaded.")
  expect_identical(out$create$detection_error, "cuBLAS error 3")
  expect_false(out$create$cublas_loaded)
  expect_true(out$retry$available)
  expect_true(out$retry$cublas_loaded)

  no_gemmex <- in_fresh_r(function() .Call(quillmere:::C_quillmere_cuda_diagnostics),
                          env = c(simulator_env, QUILLMERE_CUBLAS_PATH = sim_file("libcublas-no-gemmex.so")))
  expect_true(no_gemmex$available)
})

test_that("cuSOLVER missing or incomplete is reported without making the GPU unavailable", {
  cases <- list(
    list(path = "/nonexistent/libcusolver.so.11", message = "The NVIDIA cuSOLVER 11 library could not be loaded."),
    list(path = sim_file("libcusolver-no-gesvd.so"), message = "The cuSOLVER library is missing required SVD symbols.")
  )
  for (case in cases) {
    out <- in_fresh_r(function() .Call(quillmere:::C_quillmere_cuda_diagnostics),
                      env = c(simulator_env, QUILLMERE_CUSOLVER_PATH = case$path))
    expect_identical(out[c("available", "reason", "cusolver_loaded", "cusolver_error")],
                     list(available = TRUE, reason = "cuda_available", cusolver_loaded = FALSE,
                          cusolver_error = case$message))
    expect_null(out$detection_error)
  }
  failing_create <- in_fresh_r(function() {
    qsim_fail_call("cusolverDnCreate", 7L)
    first <- .Call(quillmere:::C_quillmere_cuda_diagnostics)
    list(first = first, second = .Call(quillmere:::C_quillmere_cuda_diagnostics))
  }, env = simulator_env)
  expect_identical(failing_create$first$cusolver_error, "cuSOLVER error 7")
  expect_true(failing_create$second$cusolver_loaded)
})
