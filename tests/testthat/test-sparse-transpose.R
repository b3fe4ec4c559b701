# Sparse transposes on the device against transposes of the dense matrix.

test_that("a transpose holds the entries of t(m), each row in ascending column order", {
  example <- native("C_quillmere_cuda_sparse_from_coo", c(1L, 2L), c(2L, 1L), c(5, 7), c(2L, 2L), "coo")
  got <- sparse_download(native("C_quillmere_cuda_sparse_transpose", example))
  expect_identical(got[c("row_ptr", "col_index", "values")], list(row_ptr = 0:2, col_index = 1:0, values = c(7, 5)))

  m <- random_sparse_matrix(5, 8, 0.3, seed = 7)
  m[, 3] <- 0  # an empty column becomes an empty row
  a <- sparse_of(m)
  once <- native("C_quillmere_cuda_sparse_transpose", a)
  expect_identical(sparse_download(once), expected_download(t(m)))
  twice <- native("C_quillmere_cuda_sparse_transpose", once)
  expect_identical(sparse_download(twice), sparse_download(a))

  # the download is sorted, so construction takes it back
  d <- sparse_download(once)
  back <- native("C_quillmere_cuda_sparse_from_coo", d$i, d$j, d$values, d$shape, "coo")
  expect_identical(sparse_download(back), d)
})

# Unique triplets (ordered by row, then column, as construction demands) with `nnz` entries
# drawn from the columns in `columns`, and the transpose Matrix makes of them.
triplet_case <- function(rows, cols, nnz, columns = seq_len(cols), seed = 1) {
  set.seed(seed)
  cells <- expand.grid(j = columns, i = seq_len(rows))
  stopifnot(nnz <= nrow(cells))
  if (nnz < nrow(cells)) cells <- cells[sort(sample.int(nrow(cells), nnz)), ]
  list(i = as.integer(cells$i), j = as.integer(cells$j), x = as.double(sample(-50:50, nrow(cells), replace = TRUE)),
       shape = c(as.integer(rows), as.integer(cols)))
}

test_that("transposes crossing every tile, scan and digit boundary match the Matrix package", {
  skip_if_not_installed("Matrix")
  # entries per counting block 4096, per sort tile 1024, per scan tile 2048; shared-memory
  # counts up to 4096 columns; 8 bits of the column per sort pass
  cases <- list(
    one_column = triplet_case(5000, 1, 5000),                                  # everything in one output row
    one_used_of_300 = triplet_case(5000, 300, 4500, columns = 123L),           # two passes, one digit
    digit_edge = triplet_case(40, 257, 3001, seed = 2),                        # columns 0..256: two passes
    byte_columns = triplet_case(60, 256, 9001, seed = 3),                      # one pass, table scan > one tile
    shared_edge = triplet_case(3, 4097, 3000, seed = 4),                       # global-atomic counts, 3 scan tiles
    wide_sparse = triplet_case(4, 70000, 50, seed = 5),                        # more columns than entries, 3 passes
    many_columns = triplet_case(900, 9000, 20000, columns = seq(2L, 9000L, 3L), seed = 6),  # empty rows in between
    tall = triplet_case(20000, 7, 33333, seed = 7)                             # many sort tiles, few columns
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    a <- native("C_quillmere_cuda_sparse_from_coo", cs$i, cs$j, cs$x, cs$shape, "coo")
    tiles <- qsim_launches("quillmere_scan_tiles_i32")
    got <- sparse_download(native("C_quillmere_cuda_sparse_transpose", a))
    reference <- as(Matrix::t(Matrix::sparseMatrix(cs$i, cs$j, x = cs$x, dims = cs$shape)), "RsparseMatrix")
    expect_identical(got$shape, rev(cs$shape), info = name)
    expect_identical(got$row_ptr, reference@p, info = name)
    expect_identical(got$col_index, reference@j, info = name)
    expect_identical(got$values, reference@x, info = name)
    # one scan for the new row pointer and one per 8-bit pass of the sort
    passes <- max(1L, as.integer(ceiling(log2(cs$shape[2]) / 8)))
    expect_identical(qsim_launches("quillmere_scan_tiles_i32") - tiles, 1L + passes, info = name)
    native("C_quillmere_cuda_sparse_release", a)
  }
})

test_that("a sort over many tiles runs on many blocks and can fail in any pass without leaking", {
  cs <- triplet_case(3000, 300, 6000, seed = 8)
  a <- native("C_quillmere_cuda_sparse_from_coo", cs$i, cs$j, cs$x, cs$shape, "coo")
  ranks <- qsim_launches("quillmere_sparse_radix_rank_i32")
  native("C_quillmere_cuda_sparse_transpose", a)
  expect_identical(qsim_launches("quillmere_sparse_radix_rank_i32") - ranks, 2L)
  expect_identical(qsim_last_launch(), list(grid = c(24L, 1L, 1L), block = c(256L, 1L, 1L), shared = 0L))
  # launches: fill, count, 3 for the row pointer, then 5 per pass (the second pass's rank
  # is the 15th), then the scatter
  launch_failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
  expect_clean_failure({ qsim_fail_launch(14L, 719L); native("C_quillmere_cuda_sparse_transpose", a) },
                       paste0("quillmere_sparse_radix_rank_i32: ", launch_failed))
  oom <- "CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
  expect_clean_failure({ qsim_fail_alloc(2L, 2L); native("C_quillmere_cuda_sparse_transpose", a) },
                       paste0("cuMemAlloc: ", oom))
})

test_that("transposes agree with the Matrix package", {
  skip_if_not_installed("Matrix")
  m <- random_sparse_matrix(300, 270, 0.02, seed = 13)
  reference <- as(Matrix::t(Matrix::Matrix(m, sparse = TRUE)), "RsparseMatrix")
  got <- sparse_download(native("C_quillmere_cuda_sparse_transpose", sparse_of(m)))
  expect_identical(got$row_ptr, reference@p)
  expect_identical(got$col_index, reference@j)
  expect_identical(got$values, reference@x)
})

test_that("a matrix with no entries transposes to empty rows; the scatter runs all the same", {
  empty <- native("C_quillmere_cuda_sparse_from_coo", integer(0), integer(0), numeric(0), c(3L, 4L), "coo")
  scatters <- qsim_launches("quillmere_sparse_transpose_scatter_f64")
  got <- sparse_download(native("C_quillmere_cuda_sparse_transpose", empty))
  expect_identical(qsim_launches("quillmere_sparse_transpose_scatter_f64"), scatters + 1L)
  expect_identical(got$row_ptr, integer(5))
  expect_identical(got$shape, c(4L, 3L))
  expect_length(got$i, 0)
})

test_that("the input stays valid and unchanged, and its release leaves the transpose intact", {
  m <- random_sparse_matrix(6, 4, 0.4, seed = 17)
  a <- sparse_of(m)
  before <- sparse_download(a)
  start <- library_bytes()
  transposed <- native("C_quillmere_cuda_sparse_transpose", a)
  d <- expected_download(m)
  # a transpose owns four new arrays of the input's sizes, and no scratch is left behind
  expect_identical(library_bytes() - start, 4 * (2 * length(d$i) + ncol(m) + 1) + 8 * length(d$i))
  expect_identical(sparse_download(a), before)
  native("C_quillmere_cuda_sparse_release", a)
  expect_identical(sparse_download(transposed), expected_download(t(m)))
})
