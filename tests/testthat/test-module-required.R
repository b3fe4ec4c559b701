# Routines that need kernels, in a process where no module has been loaded, and a module
# that lacks one kernel.

test_that("before any module is loaded, kernel routines fail plainly and the rest work", {
  out <- in_fresh_r(function() {
    f <- upload(c(1, 2, 3, 4), shape = c(2L, 2L))
    i <- upload(1:4, "integer")
    ns <- asNamespace("quillmere")
    errors <- list(
      cast_same = error_of(ns$C_quillmere_cuda_cast, f, "float64"),
      cast = error_of(ns$C_quillmere_cuda_cast, f, "float32"),
      transpose = error_of(ns$C_quillmere_cuda_transpose, f),
      broadcast = error_of(ns$C_quillmere_cuda_broadcast, f, c(2L, 2L)),
      binary = error_of(ns$C_quillmere_cuda_binary, f, f, "+"),
      reduce = error_of(ns$C_quillmere_cuda_reduce, f, 1L, FALSE, "sum"),
      gather_view = error_of(ns$C_quillmere_cuda_gather, f, 1:2, 2L),
      scatter = error_of(ns$C_quillmere_cuda_scatter, f, 1L, f, 1L),
      validate = error_of(ns$C_quillmere_cuda_matrix_validate, f, TRUE),
      bad_handle = error_of(ns$C_quillmere_cuda_cast, 1, "float32")
    )
    reshaped <- native("C_quillmere_cuda_reshape", f, 4L)
    list(errors = errors, reshaped = download(reshaped), integers = download(i))
  }, env = simulator_env)
  expect_identical(unique(unlist(out$errors)), "The quillmere PTX module has not been loaded.")
  expect_length(out$errors, 10)
  expect_identical(out$reshaped, c(1, 2, 3, 4))
  expect_identical(out$integers, 1:4)
})

test_that("a module lacking one kernel loads; only that lookup fails", {
  lines <- readLines(ptx_path())
  start <- grep("^\\.visible \\.entry quillmere_transpose_f64\\(", lines)
  end <- start + which(lines[start:length(lines)] == "}")[1] - 1
  trimmed <- tempfile(fileext = ".ptx")
  writeLines(lines[-(start:end)], trimmed)
  out <- in_fresh_r(function(path) {
    native("C_quillmere_cuda_load_kernels", path)
    m <- upload(1:4 + 0, shape = c(2L, 2L))
    before <- qsim_live()
    f64 <- error_of(quillmere:::C_quillmere_cuda_transpose, m)
    list(f64 = f64, leaked = !identical(qsim_live(), before),
         f32 = download(native("C_quillmere_cuda_transpose", upload(1:4, "float32", c(2L, 2L)))))
  }, env = simulator_env, args = list(path = trimmed))
  expect_identical(out$f64, "cuModuleGetFunction: CUDA error 500 (CUDA_ERROR_NOT_FOUND): named symbol not found")
  expect_identical(out$f32, c(1, 3, 2, 4))
  expect_false(out$leaked)
})
