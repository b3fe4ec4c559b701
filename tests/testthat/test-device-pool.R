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

# Twenty lines of ordinary base R, written for matrices, that run unchanged on tensors: for
# two 2,000 x 2,000 operands every line leaves blocks of 32 MB (16 MB for logicals) behind,
# freed only when R collects them.
base_r_chain <- function(x, y) {
  a <- x * 2 - y
  b <- exp(-abs(a) / 4)
  s <- sqrt(b + 1)
  m <- ifelse(x > y, s, -s)
  tm <- t(m)
  p <- tm %*% y / 2000
  cs <- colSums(p)
  means <- rowMeans(p)
  swept <- sweep(p, 2, cs / 2000)
  scaled <- scale(swept)
  lg <- log1p(abs(scaled))
  bound <- cbind(lg[, 1:1000], means)
  kept <- bound * (bound >= 0.5) + 1
  sq <- kept^2 - kept
  top <- sq[1:1500, ]
  ratio <- top / max(top)
  shifted <- ratio - colMeans(ratio)[1]
  neg <- -shifted
  both <- rbind(neg[1:10, ], shifted[1:10, ])
  list(matrix = both, total = sum(top) + sum(cs))
}
environment(base_r_chain) <- globalenv()  # sent to a fresh R process without this file's frame

test_that("a chain of base R lines on large tensors allocates nothing from the driver once it has run", {
  got <- in_fresh_r(function(chain) {
    set.seed(5)
    xm <- matrix(rnorm(4e6), 2000)
    ym <- matrix(rnorm(4e6), 2000)
    x <- qm_tensor(xm)
    y <- qm_tensor(ym)
    reference <- chain(xm, ym)
    invisible(gc(FALSE))
    start <- qm_memory()$current
    invisible(qm_memory(trim_pool = TRUE))
    live_start <- qsim_live()
    first_calls <- qsim_memory_calls()
    first <- chain(x, y)
    first_calls <- mapply(`-`, qsim_memory_calls(), first_calls, SIMPLIFY = FALSE)
    first_values <- list(matrix = as.matrix(first$matrix), total = as.vector(first$total))
    # the first run's intermediates are garbage now, but only R's collector knows it: their
    # blocks reach the pool when it runs their finalizers
    rm(first)
    invisible(gc(FALSE))
    second_calls <- qsim_memory_calls()
    second <- chain(x, y)
    second_calls <- mapply(`-`, qsim_memory_calls(), second_calls, SIMPLIFY = FALSE)
    second_values <- list(matrix = as.matrix(second$matrix), total = as.vector(second$total))
    rm(second)
    invisible(gc(FALSE))
    end <- qm_memory()$current
    trimmed <- qm_memory(trim_pool = TRUE)
    list(reference = reference, first_values = first_values, second_values = second_values,
         first_calls = first_calls, second_calls = second_calls, start = start, end = end,
         live_start = live_start, live_end = qsim_live(), pool_end = trimmed$pool)
  },
  # R's collector is kept out of the runs by high thresholds: a collection in the middle of
  # the first run but not of the second (their heaps differ a little) would let the first
  # run reuse blocks that the second, holding more garbage at once, then lacks. The chain's
  # kernels run without the simulator's costlier checks, which this test is not about.
  env = c(pool_on, R_NSIZE = "20000000", R_VSIZE = "2000000000", QSIM_GLOBAL_CHECKS = "0", QSIM_WEAK_MEMORY = "0"),
  args = list(chain = base_r_chain))
  expect_equal(got$first_values$matrix, got$reference$matrix, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(got$first_values$total, got$reference$total, tolerance = 1e-10)
  expect_identical(got$second_values, got$first_values)
  expect_gt(got$first_calls$allocs, 20L)
  expect_identical(got$second_calls$allocs, 0L)
  expect_identical(got$second_calls$frees, 0L)
  expect_identical(got$second_calls$seconds, 0)
  # dropped and collected, the results and every intermediate are back: in the pool, and
  # with it emptied, in the driver
  expect_identical(got$end, got$start)
  expect_identical(got$pool_end, 0)
  expect_identical(got$live_end, got$live_start)
})
