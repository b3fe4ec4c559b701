# Sparse handles for the tests, and references computed in plain R.

# The non-zeros of a dense matrix as 1-based triplets, ordered by row, then column: the
# order construction demands and every download keeps.
sparse_triplets <- function(m) {
  i <- integer(0); j <- integer(0); x <- numeric(0)
  for (r in seq_len(nrow(m))) {
    for (c in seq_len(ncol(m))) {
      if (m[r, c] != 0) {
        i <- c(i, r); j <- c(j, c); x <- c(x, m[r, c])
      }
    }
  }
  list(i = i, j = j, x = x)
}

# A sparse handle holding the non-zeros of `m`.
sparse_of <- function(m, format = "coo") {
  t <- sparse_triplets(m)
  native("C_quillmere_cuda_sparse_from_coo", t$i, t$j, t$x, as.integer(dim(m)), format)
}
sparse_download <- function(handle) native("C_quillmere_cuda_sparse_to_host", handle)

# The full download expected for `m`: triplets plus the 0-based compressed rows, built by
# counting, independently of the library.
expected_download <- function(m) {
  t <- sparse_triplets(m)
  counts <- vapply(seq_len(nrow(m)), function(r) sum(t$i == r), integer(1))
  list(i = as.integer(t$i), j = as.integer(t$j), values = as.double(t$x),
       row_ptr = as.integer(c(0L, cumsum(counts))), col_index = as.integer(t$j - 1L),
       shape = as.integer(dim(m)))
}

# A rows x cols matrix with about `density` of its values non-zero (integers 1..9, so sums
# are exact), made with a fixed seed.
random_sparse_matrix <- function(rows, cols, density, seed = 1) {
  set.seed(seed)
  m <- matrix(0, rows, cols)
  picked <- runif(rows * cols) < density
  m[picked] <- sample(1:9, sum(picked), replace = TRUE)
  m
}

# The column-major values of a dense tensor handle and, through a device transpose that
# depends on it, a check of its shape.
dense_values <- function(handle) download(handle)
transposed_values <- function(handle) download(native("C_quillmere_cuda_transpose", handle))
