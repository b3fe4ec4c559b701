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
  qsim_fail_call("cuCtxSynchronize", 700L)
  expect_identical(error_of(quillmere:::C_quillmere_cuda_synchronize),
                   "cuCtxSynchronize: CUDA error 700 (CUDA_ERROR_ILLEGAL_ADDRESS): an illegal memory access was encountered")
  expect_true(native("C_quillmere_cuda_synchronize"))
})
