# A fault that breaks the CUDA context (700, 719, ...) loses the device for the rest of the
# session, as on a GPU. The call that meets it reports as it always does; after it every
# routine fails at once with one message naming that call, the package reads the device as
# unavailable, and memory that can no longer be freed is taken off the counters. Only the
# simulator's reset (a new context; a GPU needs a new process) brings the device back.

lost_message <- function(call, routine, status_text) {
  sprintf("The CUDA device was lost when %s (in %s) failed with %s. R must be restarted to use the device again.",
          call, routine, status_text)
}
illegal_address <- "CUDA error 700 (CUDA_ERROR_ILLEGAL_ADDRESS): an illegal memory access was encountered"
launch_failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"

test_that("after an injected 700 or 719 every routine fails with the lost-device message and the counters stay exact", {
  ptx <- ptx_path()
  cases <- list(
    # a launch that fails at once: the cast routine reports it, its result block is lost
    list(arm = function() qsim_fail_launch(0L, 719L), first = quote(native("C_quillmere_cuda_cast", x, "float32")),
         message = paste0("quillmere_cast_f64_f32: ", launch_failed), status = 719L, status_name = "CUDA_ERROR_LAUNCH_FAILED",
         call = "quillmere_cast_f64_f32", routine = "C_quillmere_cuda_cast", text = launch_failed),
    # a kernel that faults while running: its launch succeeds and the next download reports
    list(arm = function() qsim_fail_launch(0L, 700L, deferred = TRUE),
         first = quote(download(native("C_quillmere_cuda_transpose", m))),
         message = paste0("cuMemcpyDtoH: ", illegal_address), status = 700L, status_name = "CUDA_ERROR_ILLEGAL_ADDRESS",
         call = "cuMemcpyDtoH", routine = "C_quillmere_cuda_to_host", text = illegal_address),
    # the first to meet it is a release, whose free fails: the release itself succeeds
    list(arm = function() qsim_fail_launch(0L, 719L, deferred = TRUE),
         first = quote(native("C_quillmere_cuda_release", native("C_quillmere_cuda_cast", x, "float32"))),
         message = NULL, status = 719L, status_name = "CUDA_ERROR_LAUNCH_FAILED",
         call = "cuMemFree", routine = "C_quillmere_cuda_release", text = launch_failed)
  )
  routines <- list(
    to_host = quote(download(x)),
    from_host = quote(upload(c(1, 2))),
    cast = quote(native("C_quillmere_cuda_cast", x, "float32")),
    binary = quote(native("C_quillmere_cuda_binary", x, x, "+")),
    reduce = quote(native("C_quillmere_cuda_reduce", m, 1L, FALSE, "sum")),
    matmul = quote(native("C_quillmere_cuda_matmul", m, m)),
    svd = quote(native("C_quillmere_cuda_svd", m, 1L, 1L)),
    distance = quote(native("C_quillmere_cuda_distance", m, m, "euclidean", TRUE)),
    kmeans = quote(native("C_quillmere_cuda_kmeans", m, centre, 2L, 1e-4, 2L)),
    sparse_transpose = quote(native("C_quillmere_cuda_sparse_transpose", s)),
    sparse_to_host = quote(native("C_quillmere_cuda_sparse_to_host", s)),
    synchronize = quote(native("C_quillmere_cuda_synchronize")),
    memory_info = quote(native("C_quillmere_cuda_memory_info")),
    load_kernels = quote(native("C_quillmere_cuda_load_kernels", ptx)),
    inject_error = quote(native("C_quillmere_cuda_test_inject_error", 64L))
  )
  for (case in cases) {
    before <- device_memory_state()
    x <- upload(c(1, 2, 3))
    m <- tensor(matrix(c(1, 4, 2, 8), 2, 2))
    centre <- tensor(matrix(c(1, 2), 1, 2))
    s <- sparse_of(matrix(c(1, 0, 0, 2, 3, 0), 2, 3))
    case$arm()
    first <- tryCatch({ eval(case$first); NULL }, error = conditionMessage)
    expect_identical(first, case$message)
    expected <- lost_message(case$call, case$routine, case$text)
    for (name in names(routines)) {
      e <- tryCatch({ eval(routines[[name]]); NULL }, error = function(e) e)
      expect_identical(conditionMessage(e), expected, label = name)
      expect_s3_class(e, c("quillmere_device_lost", "quillmere_cuda_error", "error", "condition"), exact = TRUE)
      expect_identical(e[c("status", "status_name", "context")],
                       list(status = case$status, status_name = case$status_name, context = case$call))
    }
    # the package reads the device as lost, says why and since which call
    expect_false(qm_available())
    d <- qm_diagnostics()
    expect_identical(d$detection_error, expected)
    expect_identical(d$device_lost[c("message", "error", "status", "status_name", "call", "routine")],
                     list(message = expected, error = case$text, status = case$status, status_name = case$status_name,
                          call = case$call, routine = case$routine))
    expect_error(suppressWarnings(qm_tensor(1:3), classes = "quillmere_lost_memory"), class = "quillmere_device_lost")
    # what is held can no longer be freed: releasing it uncounts it, so the package holds
    # nothing, and what it uncounted is exactly what the broken context still keeps
    native("C_quillmere_cuda_release", x)
    native("C_quillmere_cuda_release", m)
    native("C_quillmere_cuda_release", centre)
    native("C_quillmere_cuda_sparse_release", s)
    rm(x, m, centre, s)
    held <- device_memory_state()
    expect_identical(held$library, before$library)
    expect_identical(qm_diagnostics()$device_lost$uncounted_bytes, held$simulator$bytes - before$simulator$bytes)
    expect_gt(held$simulator$bytes, before$simulator$bytes)

    qsim_reset()
    expect_true(qm_available())
    expect_null(qm_diagnostics()$device_lost)
    expect_memory_back(before)
    expect_identical(download(upload(c(4, 5))), c(4, 5))
  }
})

test_that("releasing on a lost device says once that the memory could not be freed", {
  before <- device_memory_state()
  a <- qm_tensor(c(1, 2, 3))
  b <- qm_tensor(c(4, 5))
  dropped <- upload(c(1, 2, 3, 4))
  qsim_fail_launch(0L, 719L)
  expect_error(a + a, paste0("quillmere_arith_f64: ", launch_failed), fixed = TRUE)
  # a finalizer uncounts silently
  rm(dropped)
  invisible(gc(FALSE))
  # the failed call's result (24 bytes), the dropped tensor's 32 and a's 24 are off the count
  expect_warning(qm_release(a), "so 80 bytes of device memory could not be freed", class = "quillmere_lost_memory")
  expect_output(print(b), "(its values went with the lost device)", fixed = TRUE)
  expect_no_warning(qm_release(b))
  expect_output(print(b), "(released)", fixed = TRUE)
  expect_error(b * 2, class = "quillmere_device_lost")
  expect_identical(device_memory_state()$library, before$library)
  qsim_reset()
  expect_memory_back(before)
  # a new loss is told again
  d <- qm_tensor(c(7, 8))
  qsim_fail_launch(0L, 700L)
  expect_error(d + d, paste0("quillmere_arith_f64: ", illegal_address), fixed = TRUE)
  expect_warning(qm_release(d), "so 32 bytes", class = "quillmere_lost_memory")
  qsim_reset()
  expect_memory_back(before)
})

test_that("a kernel after a failed one never runs on what the failed one did not write", {
  # With a fault that did not break the context, the sparse transpose's next kernel read
  # offsets the failed kernel never wrote and wrote out of bounds. Now nothing runs after it.
  a <- sparse_of(random_sparse_matrix(3000, 300, 0.01, seed = 8))
  qsim_clear_launch_profile()
  native("C_quillmere_cuda_sparse_transpose", a)
  launches <- nrow(qsim_launch_profile())
  expect_gt(launches, 10)
  before <- device_memory_state()
  for (k in seq_len(launches) - 1L) {
    qsim_clear_launch_profile()
    qsim_fail_launch(k, 719L, deferred = TRUE)
    err <- tryCatch({ release_result(native("C_quillmere_cuda_sparse_transpose", a)); NULL }, error = conditionMessage)
    ran <- nrow(qsim_launch_profile())
    sticky <- qsim("qsim_sticky_error", status = integer(1))$status
    qsim_reset()
    expect_identical(ran, k, label = paste("kernels run with launch", k, "failing"))
    expect_identical(sticky, 719L)
    # the last kernel's fault surfaces only at the next call; any earlier one in this call
    if (k < launches - 1L) expect_match(err, paste0(": ", launch_failed), fixed = TRUE)
    expect_memory_back(before)
  }
})
