# Every device failure of the tensor routines reaches R with the failing call's text and
# leaves the library's counter and the simulator's live allocations where they were.

oom <- "CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
launch_failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
bad_copy <- "CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument"

test_that("allocation and launch failures of every tensor routine leave nothing behind", {
  f <- tensor(matrix(rnorm(6), 2, 3))
  i <- upload(1:6, "integer")
  calls <- list(
    cast = list(quote(native("C_quillmere_cuda_cast", f, "float32")), "quillmere_cast_f64_f32"),
    transpose = list(quote(native("C_quillmere_cuda_transpose", f)), "quillmere_transpose_f64"),
    broadcast = list(quote(native("C_quillmere_cuda_broadcast", f, c(4L, 2L, 3L))), "quillmere_broadcast_f64"),
    binary = list(quote(native("C_quillmere_cuda_binary", f, f, "^")), "quillmere_binary_f64"),
    reduce = list(quote(native("C_quillmere_cuda_reduce", i, 1L, FALSE, "sum")), "quillmere_reduce_i32"),
    gather = list(quote(native("C_quillmere_cuda_gather", f, c(2L, 1L), 2L)), "quillmere_gather_f64"),
    scatter = list(quote(native("C_quillmere_cuda_scatter", f, 1:2, f, 2:1)), "quillmere_scatter_f64"),
    validate = list(quote(native("C_quillmere_cuda_matrix_validate", f, TRUE)), "quillmere_fill_i32")
  )
  for (name in names(calls)) {
    call <- calls[[name]][[1]]
    kernel <- calls[[name]][[2]]
    expect_clean_failure({ qsim_fail_alloc(0L, 2L); eval(call) }, paste0("cuMemAlloc: ", oom))
    expect_clean_failure({ qsim_fail_launch(0L, 719L); eval(call) }, paste0(kernel, ": ", launch_failed))
  }
  # routines with several allocations fail at each of them
  expect_clean_failure({ qsim_fail_alloc(1L, 2L); eval(calls$gather[[1]]) }, paste0("cuMemAlloc: ", oom))
  for (k in 1:2) expect_clean_failure({ qsim_fail_alloc(k, 2L); eval(calls$scatter[[1]]) }, paste0("cuMemAlloc: ", oom))
  # the fill that zeroes the validation flags comes first, then the validation itself
  expect_clean_failure({ qsim_fail_launch(1L, 719L); native("C_quillmere_cuda_matrix_validate", f, TRUE) },
                       paste0("quillmere_validate_matrix_f64: ", launch_failed))
})

test_that("copy failures inside gather, scatter and validation name their copy", {
  f <- tensor(matrix(rnorm(6), 2, 3))
  cases <- list(
    list(after = 0L, call = quote(native("C_quillmere_cuda_gather", f, c(2L, 1L), 2L)), context = "cuMemcpyHtoD(gather indices)"),
    list(after = 0L, call = quote(native("C_quillmere_cuda_scatter", f, 1:2, f, 2:1)), context = "cuMemcpyHtoD(scatter indices)"),
    list(after = 1L, call = quote(native("C_quillmere_cuda_scatter", f, 1:2, f, 2:1)), context = "cuMemcpyHtoD(scatter replacement indices)"),
    list(after = 2L, call = quote(native("C_quillmere_cuda_scatter", f, 1:2, f, 2:1)), context = "cuMemcpyDtoD(scatter source)"),
    list(after = 0L, call = quote(native("C_quillmere_cuda_matrix_validate", f, TRUE)), context = "cuMemcpyDtoH(matrix validation flags)")
  )
  for (case in cases) {
    expect_clean_failure({ qsim_fail_copy(case$after, 1L); eval(case$call) }, paste0(case$context, ": ", bad_copy))
  }
})

test_that("a deferred launch fault surfaces at the next synchronising call", {
  f <- upload(c(1, 2, 3))
  lost_after <- function(call, routine, text) {
    paste0("The CUDA device was lost when ", call, " (in ", routine, ") failed with ", text,
           ". R must be restarted to use the device again.")
  }
  qsim_fail_launch(0L, 719L, deferred = TRUE)
  cast <- native("C_quillmere_cuda_cast", f, "float32")
  expect_identical(error_of(quillmere:::C_quillmere_cuda_synchronize), paste0("cuCtxSynchronize: ", launch_failed))
  # a failed launch breaks the context for good, as on a GPU
  expect_identical(error_of(quillmere:::C_quillmere_cuda_synchronize),
                   lost_after("cuCtxSynchronize", "C_quillmere_cuda_synchronize", launch_failed))
  qsim_reset()
  expect_true(native("C_quillmere_cuda_synchronize"))

  qsim_fail_launch(0L, 700L, deferred = TRUE)
  transposed <- native("C_quillmere_cuda_transpose", tensor(matrix(1:4 + 0, 2)))
  illegal_address <- "CUDA error 700 (CUDA_ERROR_ILLEGAL_ADDRESS): an illegal memory access was encountered"
  expect_identical(error_of(quillmere:::C_quillmere_cuda_to_host, f), paste0("cuMemcpyDtoH: ", illegal_address))
  expect_identical(error_of(quillmere:::C_quillmere_cuda_to_host, f),
                   lost_after("cuMemcpyDtoH", "C_quillmere_cuda_to_host", illegal_address))
  qsim_reset()
  expect_identical(download(f), c(1, 2, 3))

  # a status that does not break the context surfaces once, and the data stay good
  qsim_fail_launch(0L, 999L, deferred = TRUE)
  cast <- native("C_quillmere_cuda_cast", f, "float32")
  expect_identical(error_of(quillmere:::C_quillmere_cuda_to_host, f), "cuMemcpyDtoH: CUDA error 999 (CUDA_ERROR_UNKNOWN): unknown error")
  expect_identical(download(f), c(1, 2, 3))
})
