# Building a 1,000,000 x 1,000 sparse matrix from 10,000,000 sorted triplets: the device
# handle through C_quillmere_cuda_sparse_from_coo (one host pass, four uploads) against
# Matrix::sparseMatrix on the same triplets. Target: at least 3 x faster.
if (!requireNamespace("Matrix", quietly = TRUE)) {
  cat("Matrix is not installed; skipped.\n")
} else {
  ns <- asNamespace("quillmere")
  invisible(.Call(ns$C_quillmere_cuda_load_kernels, system.file("ptx", "quillmere.ptx", package = "quillmere")))

  rows <- 1000000L
  cols <- 1000L
  per_row <- 10L
  # Ten distinct, ascending columns in every row, shifted from row to row.
  i <- rep(seq_len(rows), each = per_row)
  j <- as.integer(rep((0:(per_row - 1L)) * 100L, rows) + rep(seq_len(rows) %% 100L, each = per_row) + 1L)
  set.seed(1)
  x <- runif(length(i)) + 0.5
  stopifnot(length(i) == 1e7)

  # Best of three runs, after one warm-up that also brings up the runtime.
  best_time <- function(f) {
    f()
    min(vapply(1:3, function(run) {
      gc(FALSE)
      system.time(f())[["elapsed"]]
    }, numeric(1)))
  }
  device <- best_time(function() {
    handle <- .Call(ns$C_quillmere_cuda_sparse_from_coo, i, j, x, c(rows, cols), "coo")
    .Call(ns$C_quillmere_cuda_sparse_release, handle)
  })
  reference <- best_time(function() Matrix::sparseMatrix(i, j, x = x, dims = c(rows, cols)))

  cat(sprintf("sparse_from_coo, %d x %d, %d triplets: %.3f s\n", rows, cols, length(i), device))
  cat(sprintf("Matrix::sparseMatrix on the same triplets: %.3f s\n", reference))
  cat(sprintf("ratio (Matrix / quillmere): %.2f x (target >= 3 x)\n", reference / device))
}
