# A sparse matrix times a dense one on the simulated device: 50,000 x 10,000 with 1M stored
# entries (20 a row, spread over all columns) times 10,000 x k for k = 1, 4, 50. Prints the
# product kernel's launch geometry and simulator seconds (from the launch profile), the
# whole call beside Matrix's product, and checks the values against Matrix's to the last
# bit where the order of the additions is the same (each element summed in stored order).
if (!requireNamespace("Matrix", quietly = TRUE)) {
  cat("Matrix is not installed; skipped.\n")
} else {
  ns <- asNamespace("quillmere")
  dll <- Sys.getenv("QUILLMERE_CUDA_DRIVER_PATH", "")
  have_profile <- nzchar(dll)
  if (have_profile) {
    dyn.load(dll)
    profile_of <- function(kernel) {
      n <- .C("qsim_launch_profile_size", count = integer(1))$count
      out <- .C("qsim_launch_profile", asked = n, kernel = character(n), geometry = integer(7 * n),
                threads = double(n), share = double(n), seconds = double(n))
      keep <- which(out$kernel[seq_len(out$asked)] == kernel)
      g <- matrix(out$geometry, nrow = 7)
      data.frame(grid = g[1, keep], block = g[4, keep], threads = out$threads[keep], seconds = out$seconds[keep])
    }
    .C("qsim_set_profile", 1L)
  }
  rows <- 50000L
  cols <- 10000L
  per_row <- 20L
  set.seed(3)
  i <- rep(seq_len(rows), each = per_row)
  j <- as.integer(rep((0:(per_row - 1L)) * (cols %/% per_row), rows) +
                    rep(sample.int(cols %/% per_row, rows, replace = TRUE), each = per_row))
  m <- Matrix::sparseMatrix(i, j, x = rnorm(length(i)), dims = c(rows, cols))
  s <- qm_sparse(m)
  for (k in c(1L, 4L, 50L)) {
    b <- matrix(rnorm(cols * k), cols, k)
    hb <- qm_tensor(b)
    if (have_profile) .C("qsim_clear_launch_profile")
    elapsed <- system.time(p <- s %*% hb)[["elapsed"]]
    got <- as.matrix(p)
    ref <- as.matrix(m %*% b)
    reference <- system.time(m %*% b)[["elapsed"]]
    cat(sprintf("%d x %d (%d stored) %%*%% %d x %d: %.3f s (Matrix %.3f s); max |difference| %.3g\n",
                rows, cols, length(i), cols, k, elapsed, reference, max(abs(got - ref))))
    if (have_profile) {
      pr <- profile_of("quillmere_csr_spmm_f64")
      cat(sprintf("  csr_spmm_f64: %d blocks x %d, %.0f threads, %.3f s in the simulator\n",
                  pr$grid[1], pr$block[1], pr$threads[1], pr$seconds[1]))
    }
  }
}
