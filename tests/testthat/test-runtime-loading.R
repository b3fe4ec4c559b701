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

# The files diagnostics reports, by base name.
loaded_files <- function(diag) vapply(diag$libraries, function(f) if (is.na(f)) NA_character_ else basename(f), "")
standard_files <- c(driver = "libcuda.so.1", cublas = "libcublas.so.12", cusolver = "libcusolver.so.11")

test_that("QUILLMERE_SIMULATOR_DIR alone selects the whole stack, which computes", {
  x <- matrix(c(2, -1, 0.5, 3, 4, 1), 3)
  out <- in_fresh_r(function(x) {
    t <- qm_tensor(x)
    list(diag = qm_diagnostics(), product = as.matrix(crossprod(t)), d = qm_svd(x)$d)
  }, env = c(QUILLMERE_SIMULATOR_DIR = paste0(simulator_dir, "/")), args = list(x = x))
  expect_identical(out$diag[c("available", "reason", "cublas_loaded", "cusolver_loaded")],
                   list(available = TRUE, reason = "cuda_available", cublas_loaded = TRUE, cusolver_loaded = TRUE))
  expect_named(out$diag$libraries, names(standard_files))
  expect_identical(normalizePath(unname(out$diag$libraries)), normalizePath(sim_file(standard_files)))
  expect_equal(out$product, crossprod(x))
  expect_equal(out$d, svd(x)$d)
})

test_that("an explicit path replaces the directory for its library; an empty one does not", {
  cases <- list(
    driver_variant = list(env = c(QUILLMERE_CUDA_DRIVER_PATH = sim_file("libcuda-no-unload.so")),
                          available = FALSE, error = "The CUDA Driver library is missing required symbols.",
                          files = c(driver = "libcuda-no-unload.so", cublas = NA, cusolver = NA)),
    cusolver_variant = list(env = c(QUILLMERE_CUSOLVER_PATH = sim_file("libcusolver-no-gesvd.so")),
                            available = TRUE, error = "The cuSOLVER library is missing required SVD symbols.",
                            files = c(standard_files[1:2], cusolver = "libcusolver-no-gesvd.so")),
    # An explicit file that does not load falls back to the system's search, not to the directory.
    unloadable = list(env = c(QUILLMERE_CUDA_DRIVER_PATH = "/nonexistent/libcuda.so.1"),
                      available = FALSE, error = "The NVIDIA CUDA Driver library could not be loaded.",
                      files = c(driver = NA, cublas = NA, cusolver = NA)),
    empty = list(env = c(QUILLMERE_CUDA_DRIVER_PATH = "", QUILLMERE_CUBLAS_PATH = ""),
                 available = TRUE, error = NULL, files = standard_files)
  )
  for (case in names(cases)) {
    expected <- cases[[case]]
    diag <- in_fresh_r(function() qm_diagnostics(),
                       env = c(QUILLMERE_SIMULATOR_DIR = simulator_dir, expected$env))
    expect_identical(diag$available, expected$available, label = case)
    expect_identical(if (diag$available) diag$cusolver_error else diag$detection_error, expected$error,
                     label = case)
    expect_identical(loaded_files(diag), vapply(expected$files, as.character, ""), label = case)
  }
})

test_that("a directory without the libraries leaves the stack unavailable, and a later call searches again", {
  empty_dir <- tempfile("no-stack-")
  dir.create(empty_dir)
  on.exit(unlink(empty_dir, recursive = TRUE))
  out <- in_fresh_r(function() {
    first <- qm_diagnostics()
    error <- tryCatch(qm_tensor(1:3), error = conditionMessage)
    Sys.setenv(QUILLMERE_SIMULATOR_DIR = simulator_dir)
    list(first = first, available = qm_available(), error = error, later = qm_diagnostics(),
         values = as.vector(qm_tensor(1:3) * 2))
  }, env = c(QUILLMERE_SIMULATOR_DIR = empty_dir))
  expect_identical(out$first[c("available", "reason", "detection_error")],
                   list(available = FALSE, reason = "driver_unavailable",
                        detection_error = "The NVIDIA CUDA Driver library could not be loaded."))
  expect_true(all(is.na(out$first$libraries)))
  expect_identical(out$error, "The NVIDIA CUDA Driver library could not be loaded.")
  expect_true(out$available)
  expect_identical(loaded_files(out$later), standard_files)
  expect_identical(out$values, c(2, 4, 6))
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
