# t() of a sparse matrix with 5,000,000 stored entries (200,000 x 50,000, 25 per row): the
# device transpose (t() on a quillmere_sparse, synchronised) against Matrix::t() on the
# same matrix, side by side in one run. Also prints the on-paper time of the device design
# on an A100 (1.5 TB/s) from the bytes its kernels move at these sizes.
if (!requireNamespace("Matrix", quietly = TRUE)) {
  cat("Matrix is not installed; skipped.\n")
} else {
  ns <- asNamespace("quillmere")
  invisible(.Call(ns$C_quillmere_cuda_load_kernels, system.file("ptx", "quillmere.ptx", package = "quillmere")))

  rows <- 200000L
  cols <- 50000L
  per_row <- 25L
  set.seed(1)
  # 25 distinct ascending columns in every row, spread over all columns.
  i <- rep(seq_len(rows), each = per_row)
  j <- as.integer(rep((0:(per_row - 1L)) * (cols %/% per_row), rows) +
                    rep(sample.int(cols %/% per_row, rows, replace = TRUE), each = per_row))
  x <- runif(length(i)) + 0.5
  nnz <- length(i)
  stopifnot(nnz == 5e6, max(j) <= cols)

  s <- qm_sparse(i = i, j = j, x = x, dims = c(rows, cols))
  m <- Matrix::sparseMatrix(i, j, x = x, dims = c(rows, cols))

  best_time <- function(f) {
    f()
    min(vapply(1:3, function(run) {
      gc(FALSE)
      system.time(f())[["elapsed"]]
    }, numeric(1)))
  }
  device <- best_time(function() {
    st <- t(s)
    invisible(.Call(ns$C_quillmere_cuda_synchronize))
    rm(st)
  })
  reference <- best_time(function() Matrix::t(m))

  # The transposes agree (row pointer, columns, values) before any figure is trusted.
  got <- .Call(ns$C_quillmere_cuda_sparse_to_host, t(s)@handle)
  ref <- as(Matrix::t(m), "RsparseMatrix")
  same <- identical(got$row_ptr, ref@p) && identical(got$col_index, ref@j) && identical(got$values, ref@x)

  # On paper: bytes each kernel moves at these sizes, over 1.5 TB/s. A radix pass reads
  # the keys for its histogram (4 B), reads key and position (8 B, 4 B on the first pass,
  # which numbers the entries itself) and writes both (8 B), and reads and writes its
  # digit table (256 ints per 1,024 entries, about 6 accesses); the scatter reads the
  # position (4 B), the row and value it points to (12 B) and writes row and value (12 B).
  passes <- max(1, ceiling(log2(cols) / 8))
  per_entry <- 4 +                                   # column counts
    (4 + 4 + 8 + 6) + (passes - 1) * (4 + 8 + 8 + 6) + # radix passes
    (4 + 12 + 12)                                    # scatter
  per_column <- 4 + 4 + 4 * 3 + 8                    # fill, count flush, scan, cursor copy
  bytes <- per_entry * nnz + per_column * cols
  limit <- (32 * nnz + 4 * (cols + 1)) / 1.5e12        # read input entries, write the result
  cat(sprintf("t() of %d x %d with %d entries (%d sort passes); results identical to Matrix: %s\n",
              rows, cols, nnz, passes, same))
  cat(sprintf("quillmere t() on the simulated device: %.3f s\n", device))
  cat(sprintf("Matrix::t(): %.3f s\n", reference))
  cat(sprintf("ratio (quillmere / Matrix): %.2f\n", device / reference))
  cat(sprintf("on paper, A100: %.0f MB moved, %.0f us; memory limit %.0f us (%.1f x)\n",
              bytes / 1e6, bytes / 1.5e12 * 1e6, limit * 1e6, bytes / 1.5e12 / limit))
}
