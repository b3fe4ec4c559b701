# Scalar and vector arguments are read without letting R jump over the library's C++
# frames: a value R's conversions cannot take gets the routine's own message, a conversion
# warning made an error by options(warn = 2) unwinds cleanly, and ALTREP vectors (compact
# sequences such as 1:n) are read as their values. Nothing leaks on any of these paths.

test_that("values R's conversions refuse get each routine's own message", {
  x <- tensor(matrix(c(1, 4, 2, 8, 3, 5, 7, 1), 4, 2))
  norms <- native("C_quillmere_cuda_row_norms", x)
  c2 <- tensor(rbind(c(1, 4), c(8, 5)))
  s <- sparse_of(diag(2))
  knn <- "Native CUDA kNN block parameters are out of range."
  block <- "Native CUDA distance block bounds are invalid."
  kmeans <- "Native CUDA k-means iteration parameters are invalid."
  svd <- "Native CUDA SVD vector counts are out of range."
  for (bad in list(as.raw(1), function() 1, NULL, list(1))) {
    cases <- list(
      list(quote(native("C_quillmere_cuda_knn_block", x, norms, bad, 1L, 1L, "euclidean")), knn),
      list(quote(native("C_quillmere_cuda_knn_block", x, norms, 0L, 1L, bad, "euclidean")), knn),
      list(quote(native("C_quillmere_cuda_distance_block", x, x, norms, 0L, bad, "euclidean", FALSE)), block),
      list(quote(native("C_quillmere_cuda_kmeans", x, c2, bad, 1e-6, 10L)), kmeans),
      list(quote(native("C_quillmere_cuda_kmeans", x, c2, 10L, bad, 10L)), kmeans),
      list(quote(native("C_quillmere_cuda_svd", x, bad, 1L)), svd),
      list(quote(native("C_quillmere_cuda_pca", x, bad, TRUE, FALSE)), "Native CUDA PCA component count is out of range."),
      list(quote(native("C_quillmere_cuda_test_inject_error", bad)), "`bytes` must be one positive integer."),
      list(quote(native("C_quillmere_cuda_sparse_reduce", s, bad)),
           "Sparse reduction margin must be zero (rows) or one (columns)."),
      list(quote(native("C_quillmere_cuda_sparse_normalize", s, 0L, bad, FALSE)),
           "Invalid native sparse normalization parameters.")
    )
    for (case in cases) expect_clean_failure(eval(case[[1]]), case[[2]])
  }
  # A closure has no logical value; raw does, as in R.
  expect_clean_failure(native("C_quillmere_cuda_memory_tracker", function() 1), "`reset` must be TRUE or FALSE.")
  expect_clean_failure(native("C_quillmere_cuda_matrix_validate", x, function() 1),
                       "Native CUDA matrix validation flag must be TRUE or FALSE.")
})

test_that("a conversion warning turned into an error under options(warn = 2) leaks nothing", {
  x <- tensor(matrix(c(1, 4, 2, 8, 3, 5, 7, 1), 4, 2))
  norms <- native("C_quillmere_cuda_row_norms", x)
  c2 <- tensor(rbind(c(1, 4), c(8, 5)))
  s <- sparse_of(diag(2))
  calls <- list(
    quote(native("C_quillmere_cuda_knn_block", x, norms, "zero", 1L, 1L, "euclidean")),
    quote(native("C_quillmere_cuda_knn_block", x, norms, 0L, 1L, 1e10, "euclidean")),
    quote(native("C_quillmere_cuda_distance_block", x, x, norms, 0L, 1L, "euclidean", "maybe")),
    quote(native("C_quillmere_cuda_kmeans", x, c2, "ten", 1e-6, 10L)),
    quote(native("C_quillmere_cuda_svd", x, 1 + 2i, 1L)),
    quote(native("C_quillmere_cuda_pca", x, "one", TRUE, FALSE)),
    quote(native("C_quillmere_cuda_sparse_normalize", s, 0L, "one", FALSE)),
    quote(native("C_quillmere_cuda_test_inject_error", "many"))
  )
  old <- options(warn = 2)
  on.exit(options(old))
  before <- device_memory_state()
  for (call in calls) {
    err <- tryCatch({ eval(call); NULL }, error = conditionMessage)
    expect_true(is.character(err) && nzchar(err), label = deparse(call))
    expect_memory_back(before, label = deparse(call))
  }
})

test_that("ALTREP vectors are read as their values on every path that reads R data", {
  n <- 100000L
  h <- upload(1:n, "integer")
  expect_identical(download(h), 1:n)
  expect_identical(download(upload(seq_len(n), "float32", n)), as.double(1:n))
  expect_identical(download(native("C_quillmere_cuda_reshape", h, c(10L, n %/% 10L))), 1:n)
  expect_identical(download(native("C_quillmere_cuda_gather", h, 11:20, 10L)), 11:20)
  reduced <- native("C_quillmere_cuda_reduce", upload(as.double(1:6), shape = 2:3), 1:2, FALSE, "sum")
  expect_identical(download(reduced$storage), 21)
  s <- native("C_quillmere_cuda_sparse_from_coo", 1:3, 3:1, as.double(1:3), 3:4, "coo")
  expect_identical(sparse_download(s)$j, 3:1)
  topk <- native("C_quillmere_cpu_stable_topk", matrix(c(3, 1, 2, 0), 1, 4), 4L, 2L)
  expect_identical(topk$index, matrix(c(2L, 3L), 1, 2))
})
