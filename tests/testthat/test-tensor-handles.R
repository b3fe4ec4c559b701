bytes_now <- function() native("C_quillmere_cuda_memory_tracker", FALSE)$current

test_that("shared handles keep the tensor alive until the last one is released", {
  start <- bytes_now()
  a <- upload(c(1, 2, 3))
  expect_identical(bytes_now() - start, 24)
  b <- native("C_quillmere_cuda_share", a)
  expect_true(native("C_quillmere_cuda_release", a))
  expect_identical(download(b), c(1, 2, 3))
  expect_identical(bytes_now() - start, 24)
  expect_true(native("C_quillmere_cuda_release", b))
  expect_identical(bytes_now(), start)

  expect_identical(error_of(quillmere:::C_quillmere_cuda_release, b), "The native CUDA allocation was released.")
  expect_identical(error_of(quillmere:::C_quillmere_cuda_to_host, a), "The native CUDA allocation was released.")
  expect_identical(error_of(quillmere:::C_quillmere_cuda_share, a), "The native CUDA allocation was released.")
})

test_that("handles of another kind are refused", {
  wrong <- list(1:3, NULL, "x", new("externalptr"))
  for (value in wrong) {
    for (routine in list(quillmere:::C_quillmere_cuda_to_host, quillmere:::C_quillmere_cuda_share,
                         quillmere:::C_quillmere_cuda_release)) {
      expect_identical(error_of(routine, value), "Expected a live quillmere native external pointer.")
    }
  }
})

test_that("garbage collection frees unreferenced tensors and skips released ones", {
  start <- device_memory_state()
  local({
    kept <- upload(1:10 + 0)
    released <- upload(1:10 + 0, "float32")
    native("C_quillmere_cuda_release", released)
    NULL
  })
  gc()
  expect_memory_back(start)
})

test_that("the counters rise and fall by exact byte counts, with peak and reset", {
  native("C_quillmere_cuda_memory_tracker", TRUE)
  start <- bytes_now()
  handles <- list(upload(1:5 + 0), upload(1:5, "float32"), upload(1:5, "integer"))
  expect_identical(bytes_now() - start, 5 * 8 + 5 * 4 + 5 * 4)
  for (h in handles) native("C_quillmere_cuda_release", h)
  counters <- native("C_quillmere_cuda_memory_tracker", FALSE)
  expect_identical(counters$current, start)
  expect_identical(counters$peak, start + 80)
  expect_identical(native("C_quillmere_cuda_memory_tracker", 1)$peak, start)
  expect_identical(names(counters), c("current", "peak"))
  expect_identical(error_of(quillmere:::C_quillmere_cuda_memory_tracker, NA),
                   "`reset` must be TRUE or FALSE.")
})

test_that("the injected failure frees its temporary and reports the driver's text", {
  before <- device_memory_state()
  native("C_quillmere_cuda_memory_tracker", TRUE)
  expect_identical(error_of(quillmere:::C_quillmere_cuda_test_inject_error, 1024L),
                   "injected cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory")
  expect_memory_back(before)
  expect_gte(native("C_quillmere_cuda_memory_tracker", FALSE)$peak, before$library + 1024)
  expect_identical(error_of(quillmere:::C_quillmere_cuda_test_inject_error, 16),
                   "injected cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory")
  for (bad in list(0L, -5L, NA, "abc")) {
    expect_identical(suppressWarnings(error_of(quillmere:::C_quillmere_cuda_test_inject_error, bad)),
                     "`bytes` must be one positive integer.")
  }
  # The temporary itself failing to allocate reports the allocation instead.
  expect_clean_failure({ qsim_fail_alloc(0L, 2L); native("C_quillmere_cuda_test_inject_error", 64L) },
                       "cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory")
})
