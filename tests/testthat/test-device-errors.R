# A failed driver, cuBLAS or cuSOLVER call reaches R as a condition of class
# "quillmere_cuda_error" carrying the status, the library's name for it and the context,
# with the text the routine has always given. Argument errors stay plain errors.

condition_of <- function(expr) tryCatch({ force(expr); NULL }, error = function(e) e)

test_that("device failures carry their status, status name and context", {
  a <- tensor(matrix(1, 2, 2))
  cases <- list(
    list(arm = function() qsim_fail_alloc(0L, 2L), call = quote(upload(c(1, 2))), status = 2L,
         name = "CUDA_ERROR_OUT_OF_MEMORY", context = "cuMemAlloc",
         message = "cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"),
    list(arm = function() qsim_fail_copy(0L, 1L), call = quote(download(a)), status = 1L,
         name = "CUDA_ERROR_INVALID_VALUE", context = "cuMemcpyDtoH",
         message = "cuMemcpyDtoH: CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument"),
    list(arm = function() qsim_fail_blas(0L, 13L), call = quote(native("C_quillmere_cuda_matmul", a, a)),
         status = 13L, name = "CUBLAS_STATUS_EXECUTION_FAILED", context = "cublasDgemm",
         message = "cublasDgemm: cuBLAS error 13"),
    list(arm = function() qsim_fail_solver(1L, 6L), call = quote(native("C_quillmere_cuda_svd", a, 1L, 1L)),
         status = 6L, name = "CUSOLVER_STATUS_EXECUTION_FAILED", context = "cusolverDnDgesvd",
         message = "cusolverDnDgesvd: cuSOLVER error 6")
  )
  before <- device_memory_state()
  for (case in cases) {
    case$arm()
    e <- condition_of(eval(case$call))
    qsim_reset()
    expect_s3_class(e, c("quillmere_cuda_error", "error", "condition"), exact = TRUE)
    expect_identical(conditionMessage(e), case$message)
    expect_identical(e$status, case$status)
    expect_identical(e$status_name, case$name)
    expect_identical(e$context, case$context)
    expect_memory_back(before)
  }
  plain <- condition_of(native("C_quillmere_cuda_cast", a, "double"))
  expect_false(inherits(plain, "quillmere_cuda_error"))
  expect_identical(conditionMessage(plain), "Unsupported native CUDA dtype `double`.")
})

test_that("the R interface retries once after an out-of-memory status, and only then", {
  x <- matrix(1:6 + 0, 2, 3)
  qsim_fail_alloc(0L, 2L)  # the first allocation fails, the retry's succeeds
  expect_identical(as.matrix(qm_tensor(x)), x)
  qsim_reset()
  # a status other than out of memory is not retried, and keeps its class and status
  qsim_fail_copy(0L, 1L)
  e <- condition_of(qm_tensor(x))
  qsim_reset()
  expect_s3_class(e, "quillmere_cuda_error")
  expect_identical(e$status, 1L)
  expect_null(conditionCall(e))
  # memory that stays short fails on the retry too, as the out-of-memory condition it is
  qsim_set_device(memory_bytes = 2^20)
  on.exit(qsim_reset())
  expect_identical(tryCatch(qm_tensor(numeric(2^18)), quillmere_cuda_error = function(e) e$status), 2L)
})

test_that("two float64 tensors meet in one routine that retries after running out of memory as the R interface does", {
  qsim_reset()
  before <- device_memory_state()
  a <- qm_tensor(c(1, NA, -Inf, 4))
  b <- qm_tensor(c(2, 3, NaN, 0))
  qsim_fail_alloc(0L, 2L)
  expect_identical(as.vector(a / b), c(1, NA, -Inf, 4) / c(2, 3, NaN, 0))
  qsim_reset()
  # the retry collects garbage first: a tensor nobody holds makes room for the result
  qsim_set_device(memory_bytes = 1.75 * 2^20)  # three tensors of 2^16 doubles, not four
  x <- qm_tensor(runif(2^16))
  y <- qm_tensor(runif(2^16))
  local(qm_tensor(numeric(2^16)))  # unreachable, freed only by a collection
  expect_identical(as.vector(x - y), as.vector(x) - as.vector(y))
  # and memory that stays short is the out-of-memory condition, with no call
  z <- qm_tensor(numeric(2^16))
  e <- condition_of(x * y)
  expect_s3_class(e, "quillmere_cuda_error")
  expect_identical(e$status, 2L)
  expect_null(conditionCall(e))
  rm(x, y, z)
  qsim_reset()
  # what the routine leaves to the general path still gets its own message
  qm_release(b)
  e <- condition_of(a + b)
  expect_identical(conditionMessage(e), "The native CUDA allocation was released.")
  expect_null(conditionCall(e))
  qm_release(a)
  invisible(gc(FALSE))
  expect_memory_back(before)
})
