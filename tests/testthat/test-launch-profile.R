test_that("the launch profile records every launch with its threads, and the longest thread's share while on", {
  on.exit(qsim_set_profile(FALSE), add = TRUE)
  n <- 2^20
  a <- upload(as.double(seq_len(n)))
  b <- upload(rep(0.5, n))
  qsim_clear_launch_profile()
  qsim_set_profile(FALSE)
  fetch(native("C_quillmere_cuda_binary", a, b, "+"))
  qsim_set_profile(TRUE)
  got <- fetch(native("C_quillmere_cuda_binary", a, b, "*"))
  last <- qsim_last_launch()
  qsim_set_profile(FALSE)
  expect_identical(got, seq_len(n) * 0.5)

  profile <- qsim_launch_profile()
  expect_identical(profile$kernel, rep("quillmere_binary_f64", 2))
  expect_identical(profile$grid[2], paste(last$grid, collapse = "x"))
  expect_identical(profile$block[2], paste(last$block, collapse = "x"))
  expect_identical(profile$threads, rep(prod(last$grid, last$block), 2))
  expect_gte(profile$threads[2], n)
  expect_true(all(profile$seconds > 0))
  expect_identical(is.na(profile$longest_share), c(TRUE, FALSE))
  # A million threads of one multiplication each: none comes near the whole launch.
  expect_gt(profile$longest_share[2], 0)
  expect_lt(profile$longest_share[2], 0.05)

  # The count and geometry of the plain launch log are unchanged beside it.
  expect_identical(qsim_launches("quillmere_binary_f64"), nrow(profile))
  qsim_reset()
  expect_identical(nrow(qsim_launch_profile()), 0L)
  expect_identical(qsim_launches("quillmere_binary_f64"), 0L)
})
