# Freed device blocks are kept for the next allocation of the same size (the suite otherwise
# runs with the pool off, so these run in fresh processes with it on): reuse without a driver
# allocation, exact counters, the pool given back before the device counts as full, and
# nothing kept from a lost device.

pool_on <- c(QUILLMERE_SIMULATOR_DIR = simulator_dir, QUILLMERE_DEVICE_POOL = NA)

test_that("a chain of operations reuses freed blocks, and the counters tell tensors from the pool", {
  got <- in_fresh_r(function() {
    a <- qm_tensor(runif(1000))
    b <- qm_tensor(runif(1000))
    first <- qm_release(a + b)
    live_once <- qsim_live()
    values <- vector("list", 20)
    for (i in 1:20) {
      x <- (a + b) * 2 - a
      values[[i]] <- as.vector(x)
      qm_release(x)
      invisible(gc(FALSE))  # the chain's two temporaries, freed by their finalizers
    }
    memory <- qm_memory()
    live_after <- qsim_live()
    trimmed <- qm_memory(trim_pool = TRUE)
    list(expected = (as.vector(a) + as.vector(b)) * 2 - as.vector(a), values = values, live_once = live_once,
         live_after = live_after, memory = memory, trimmed = trimmed, live_trimmed = qsim_live())
  }, env = pool_on)
  for (v in got$values) expect_identical(v, got$expected)
  # the chain's two temporaries and its result are blocks of 8000 bytes the pool had or kept
  expect_identical(got$memory$current, 16000)
  expect_identical(got$memory$pool, 24000)
  expect_identical(got$live_after$count - got$live_once$count, 2L)
  expect_identical(got$trimmed$pool, 0)
  expect_identical(got$trimmed$current, 16000)
  expect_identical(got$live_trimmed$count, got$live_once$count - 1L)
})

test_that("an allocation that would run out of memory gets the pool's blocks first", {
  got <- in_fresh_r(function() {
    qsim_set_device(memory_bytes = 2^20)
    held <- lapply(1:6, function(i) qm_tensor(numeric(2^14)))  # six blocks of 128 KiB
    for (h in held) qm_release(h)
    pooled <- qm_memory()$pool
    big <- qm_tensor(as.double(1:(2^16 + 1)))  # 512 KiB and 8 bytes: fits only without them
    list(pooled = pooled, after = qm_memory(), ok = identical(as.vector(big), as.double(1:(2^16 + 1))))
  }, env = pool_on)
  expect_identical(got$pooled, 6 * 2^17)
  expect_true(got$ok)
  expect_identical(got$after$pool, 0)
  expect_identical(got$after$current, 2^19 + 8)
})

test_that("a lost device's pool is forgotten, not freed or counted", {
  got <- in_fresh_r(function() {
    a <- qm_tensor(c(1, 2, 3))
    qm_release(a * 2)
    qm_release(qm_tensor(numeric(100)))
    pooled <- qm_memory()$pool
    qsim_fail_launch(0L, 719L)
    failed <- tryCatch({ a * 3; "no error" }, error = conditionMessage)
    list(pooled = pooled, failed = failed, pool = .Call(quillmere:::C_quillmere_cuda_device_pool, FALSE),
         available = qm_available())
  }, env = pool_on)
  expect_identical(got$pooled, 824)
  expect_match(got$failed, "CUDA error 719")
  expect_identical(got$pool$bytes, 0)
  expect_identical(got$pool$blocks, 0)
  expect_false(got$available)
})
