# The module is process-wide state: each case runs in a fresh R process.

test_that("the path is checked first, then the driver, then the file", {
  out <- in_fresh_r(function(ptx) {
    load <- quillmere:::C_quillmere_cuda_load_kernels
    forms <- lapply(list(NA_character_, c(ptx, ptx), 1, character(), NULL), function(p) error_of(load, p))
    no_driver <- error_of(load, ptx)
    Sys.setenv(QUILLMERE_CUDA_DRIVER_PATH = sim_file("libcuda.so.1"))
    missing <- error_of(load, file.path(tempdir(), "missing.ptx"))
    not_ptx <- error_of(load, sim_file("libcuda.so.1"))
    list(forms = forms, no_driver = no_driver, missing = missing, not_ptx = not_ptx,
         loaded = .Call(load, ptx))
  }, args = list(ptx = ptx_path()))
  expect_identical(unique(unlist(out$forms)), "`path` must be one PTX file path.")
  expect_length(unlist(out$forms), 5)
  expect_identical(out$no_driver, "The NVIDIA CUDA Driver library could not be loaded.")
  expect_identical(out$missing, "cuModuleLoad: CUDA error 301 (CUDA_ERROR_FILE_NOT_FOUND): file not found")
  expect_match(out$not_ptx, "^cuModuleLoad: CUDA error 218 ")
  expect_true(out$loaded)
})

test_that("the module is loaded once per process; a later path is not opened", {
  out <- in_fresh_r(function(ptx) {
    load <- quillmere:::C_quillmere_cuda_load_kernels
    list(first = .Call(load, ptx), second = .Call(load, file.path(tempdir(), "never-opened.ptx")),
         bad_form = error_of(load, NA_character_))
  }, env = simulator_env, args = list(ptx = ptx_path()))
  expect_true(out$first)
  expect_true(out$second)
  expect_identical(out$bad_form, "`path` must be one PTX file path.")
})

test_that("a path with non-ASCII characters reaches the driver in UTF-8", {
  dir <- file.path(tempdir(), enc2utf8("m\u00f6dule-\u00e9t\u00e9"))
  dir.create(dir, showWarnings = FALSE)
  target <- file.path(dir, enc2utf8("k\u00e9rnels.ptx"))
  file.copy(ptx_path(), target, overwrite = TRUE)
  out <- in_fresh_r(function(path) .Call(quillmere:::C_quillmere_cuda_load_kernels, path),
                    env = c(simulator_env, LANG = "C.UTF-8", LC_ALL = "C.UTF-8"), args = list(path = target))
  expect_true(out)
})
