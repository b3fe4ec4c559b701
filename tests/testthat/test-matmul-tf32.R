# The TF32 product: its gates in their fixed order, and a result with TF32's precision.

tf32_product <- function(a, b) native("C_quillmere_cuda_matmul_tf32", a, b)

test_that("the TF32 product is within TF32 precision of the exact product, and coarser than float32", {
  set.seed(3)
  a <- as_float32(matrix(runif(48 * 40, 0.5, 2), 48, 40))
  b <- as_float32(matrix(runif(40 * 24, -2, 2), 40, 24))
  exact <- a %*% b
  magnitude <- abs(a) %*% abs(b)
  product <- with_tf32_override(NA, tf32_product(tensor(a, "float32"), tensor(b, "float32")))
  got <- fetch(product, dim(exact))
  # TF32 keeps 10 of float32's 23 mantissa bits: each input is off by at most 2^-11 of itself
  relative <- abs(got - exact) / magnitude
  expect_true(all(relative <= 2^-10 + 2^-20))
  # ... and well beyond what float32 arithmetic alone would explain
  expect_gt(max(relative), 40 * 2^-24 * 10)
  expect_device_shape(product, dim(exact))
})

test_that("NVIDIA_TF32_OVERRIDE disables TF32 only when it is exactly \"0\"", {
  a <- tensor(matrix(c(1, 2, 3, 4), 2), "float32")
  b <- tensor(matrix(c(1, 1), 2, 1), "float32")
  disabled <- "Native CUDA TF32 matmul is disabled by NVIDIA_TF32_OVERRIDE=0."
  expect_clean_failure(with_tf32_override("0", tf32_product(a, b)), disabled)
  for (value in c("00", "1", "", NA)) {
    product <- with_tf32_override(value, tf32_product(a, b))
    expect_identical(fetch(product), c(4, 6), label = value)
  }
  # the switch is read at every call, so a later call sees it again
  expect_clean_failure(with_tf32_override("0", tf32_product(a, b)), disabled)
})

test_that("operand checks come before the gates", {
  f32 <- tensor(matrix(1, 2, 3), "float32")
  f64 <- tensor(matrix(1, 3, 2))
  cases <- list(
    list(f64, f64, "Native CUDA TF32 matmul requires two float32 tensors."),
    list(f32, f64, "Native CUDA TF32 matmul requires two float32 tensors."),
    list(f32, f32, "Native CUDA TF32 matrix dimensions are not conformable."),
    list(upload(c(1, 2, 3), "float32"), f32, "Native CUDA TF32 matrix dimensions are not conformable.")
  )
  for (case in cases) {
    expect_clean_failure(with_tf32_override("0", tf32_product(case[[1]], case[[2]])), case[[3]])
  }
})

test_that("a device below compute capability 8 is refused with its major version", {
  a <- tensor(matrix(1, 2, 2), "float32")
  expect_clean_failure({ qsim_set_device(1L, 7L); with_tf32_override(NA, tf32_product(a, a)) },
                       "Native CUDA TF32 matmul requires compute capability >= 8.0 (found major version 7).")
  # the override is checked before the device is asked
  expect_clean_failure({ qsim_set_device(1L, 7L); with_tf32_override("0", tf32_product(a, a)) },
                       "Native CUDA TF32 matmul is disabled by NVIDIA_TF32_OVERRIDE=0.")
  expect_equal(fetch(with_tf32_override(NA, tf32_product(a, a))), rep(2, 4))
})

test_that("missing optional entry points are reported in order, and the plain product still works", {
  run <- function() {
    a <- tensor(matrix(1, 2, 2), "float32")
    gate <- function(override, cc = 8L) {
      qsim_set_device(1L, cc)
      if (is.na(override)) Sys.unsetenv("NVIDIA_TF32_OVERRIDE") else Sys.setenv(NVIDIA_TF32_OVERRIDE = override)
      error_of(quillmere:::C_quillmere_cuda_matmul_tf32, a, a)
    }
    list(override = gate("0"), missing = gate(NA), low_cc = gate(NA, 7L),
         plain = fetch(native("C_quillmere_cuda_matmul", a, a)))
  }
  no_gemmex <- "Native CUDA TF32 matmul is unsupported: cuBLAS is missing the optional cublasGemmEx symbol."
  no_attribute <- paste("Native CUDA TF32 matmul is unsupported: the CUDA driver is missing the optional",
                        "cuDeviceGetAttribute symbol.")
  disabled <- "Native CUDA TF32 matmul is disabled by NVIDIA_TF32_OVERRIDE=0."
  variants <- list(
    gemmex = list(env = c(QUILLMERE_CUBLAS_PATH = sim_file("libcublas-no-gemmex.so")), missing = no_gemmex),
    attribute = list(env = c(QUILLMERE_CUDA_DRIVER_PATH = sim_file("libcuda-no-attribute.so")), missing = no_attribute),
    both = list(env = c(QUILLMERE_CUBLAS_PATH = sim_file("libcublas-no-gemmex.so"),
                        QUILLMERE_CUDA_DRIVER_PATH = sim_file("libcuda-no-attribute.so")), missing = no_gemmex)
  )
  for (name in names(variants)) {
    env <- simulator_env
    env[names(variants[[name]]$env)] <- variants[[name]]$env
    out <- in_fresh_r(run, env = env)
    expect_identical(out$override, disabled, label = name)
    expect_identical(out$missing, variants[[name]]$missing, label = name)
    expect_identical(out$low_cc, variants[[name]]$missing, label = name)
    expect_identical(out$plain, rep(2, 4), label = name)
  }
})
