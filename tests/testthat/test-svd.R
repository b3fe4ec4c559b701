# The thin SVD against base R's svd().

svd_of <- function(h, nu, nv) native("C_quillmere_cuda_svd", h, nu, nv)

# An offset view of x on the device: the routine must read from the view's own start.
offset_view <- function(x) {
  storage <- upload(c(-99, as.vector(x), -99))
  native("C_quillmere_cuda_gather", storage, seq_along(x) + 1L, dim(x))
}

test_that("tall, wide and square matrices decompose as svd() does and rebuild the input", {
  set.seed(5)
  for (dims in list(c(7L, 4L), c(4L, 7L), c(5L, 5L), c(6L, 1L), c(1L, 6L))) {
    label <- paste(dims, collapse = "x")
    x <- matrix(rnorm(prod(dims)), dims[1], dims[2])
    k <- min(dims)
    h <- offset_view(x)
    before <- device_memory_state()
    out <- svd_of(h, k, k)
    expect_memory_back(before, label = label)
    ref <- svd(x)

    expect_named(out, c("d", "u", "v"))
    expect_equal(out$d, ref$d, tolerance = 1e-12, label = label)
    expect_false(is.unsorted(rev(out$d)), label = label)  # non-increasing
    u <- matrix(out$u, dims[1], k)
    v <- matrix(out$v, dims[2], k)
    s <- column_signs(u, ref$u)
    expect_equal(u %*% diag(s, k), ref$u, tolerance = 1e-10, label = label)
    expect_equal(v %*% diag(s, k), ref$v, tolerance = 1e-10, label = label)
    expect_equal(u %*% diag(out$d, k) %*% t(v), x, tolerance = 1e-12, label = label)
    expect_identical(fetch(h, dims), x, label = label)  # gesvd's scratch copy, never the input
  }
})

test_that("nu and nv choose how many vectors come back, within 0..k", {
  set.seed(6)
  x <- matrix(rnorm(15), 3, 5)  # k = 3
  h <- tensor(x)
  full <- svd_of(h, 3L, 3L)
  for (counts in list(c(0L, 0L), c(1L, 2L), c(3L, 0L), c(0L, 3L))) {
    out <- svd_of(h, counts[1], counts[2])
    expect_identical(out$d, full$d)
    expect_identical(out$u, full$u[seq_len(3 * counts[1])])
    expect_identical(out$v, full$v[seq_len(5 * counts[2])])
  }
  out_of_range <- "Native CUDA SVD vector counts are out of range."
  for (counts in list(c(4L, 0L), c(0L, 4L), c(-1L, 1L), c(1L, -1L), c(NA, 1L), c(1L, NA))) {
    expect_clean_failure(svd_of(h, counts[1], counts[2]), out_of_range)
  }
  # the counts are coerced as R's as.integer() does
  expect_identical(svd_of(h, 2, "1")$v, full$v[1:5])
})

test_that("only a two-dimensional float64 tensor is decomposed, checked before the counts", {
  wrong <- "Native CUDA SVD requires one float64 matrix."
  cases <- list(list(tensor(matrix(1, 3, 2), "float32"), 1L), list(tensor(array(1, c(2, 2, 2))), NA),
                list(upload(c(1, 2, 3)), 1L), list(tensor(matrix(1:4, 2), "integer"), 9L))
  for (case in cases) expect_clean_failure(svd_of(case[[1]], case[[2]], 1L), wrong)
})

test_that("a cuSOLVER without gesvd fails the SVD and PCA with the loader's message only", {
  out <- in_fresh_r(function() {
    native("C_quillmere_cuda_load_kernels", ptx_path())
    h <- tensor(matrix(c(3, 1, 2, 5, 4, 6), 3))
    list(svd = error_of(quillmere:::C_quillmere_cuda_svd, h, 1L, 1L),
         pca = error_of(quillmere:::C_quillmere_cuda_pca, h, 1L, TRUE, TRUE),
         bytes = library_bytes(), product = fetch(native("C_quillmere_cuda_matmul", h, tensor(matrix(1, 2, 1)))))
  }, env = c(simulator_env[c("QUILLMERE_CUDA_DRIVER_PATH", "QUILLMERE_CUBLAS_PATH")],
             QUILLMERE_CUSOLVER_PATH = sim_file("libcusolver-no-gesvd.so")))
  expect_identical(out$svd, "The cuSOLVER library is missing required SVD symbols.")
  expect_identical(out$pca, "The cuSOLVER library is missing required SVD symbols.")
  expect_identical(out$bytes, 48)  # the input alone
  expect_identical(out$product, c(8, 5, 8))
})
