test_that("memory info reports the device's free and total bytes as the driver sees them", {
  qsim_reset()
  qsim_set_device(memory_bytes = 2^30)
  on.exit(qsim_reset())
  info <- native("C_quillmere_cuda_memory_info")
  expect_named(info, c("free", "total", "used"))
  expect_identical(info$total, 2^30)
  expect_identical(info$used, info$total - info$free)
  expect_gte(info$used, qsim_live()$bytes)

  qsim_fail_call("cuMemGetInfo_v2", 1L)
  expect_identical(error_of(quillmere:::C_quillmere_cuda_memory_info),
                   "cuMemGetInfo: CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument")
})

test_that("synchronize returns TRUE and surfaces device faults with its context", {
  qsim_reset()
  expect_true(native("C_quillmere_cuda_synchronize"))
  # a status that does not break the context is reported once
  qsim_fail_call("cuCtxSynchronize", 999L)
  expect_identical(error_of(quillmere:::C_quillmere_cuda_synchronize), "cuCtxSynchronize: CUDA error 999 (CUDA_ERROR_UNKNOWN): unknown error")
  expect_true(native("C_quillmere_cuda_synchronize"))
  # an illegal address breaks it: the device is lost until the context is made anew
  qsim_fail_call("cuCtxSynchronize", 700L)
  illegal_address <- "CUDA error 700 (CUDA_ERROR_ILLEGAL_ADDRESS): an illegal memory access was encountered"
  expect_identical(error_of(quillmere:::C_quillmere_cuda_synchronize), paste0("cuCtxSynchronize: ", illegal_address))
  expect_identical(error_of(quillmere:::C_quillmere_cuda_synchronize),
                   paste0("The CUDA device was lost when cuCtxSynchronize (in C_quillmere_cuda_synchronize) failed with ",
                          illegal_address, ". R must be restarted to use the device again."))
  qsim_reset()
  expect_true(native("C_quillmere_cuda_synchronize"))
})
