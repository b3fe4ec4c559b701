# The R interface to products, SVD and PCA, against base R and stats.

test_that("%*% matches base R for tensors, R matrices and vectors", {
  a <- matrix(rnorm(6), 2, 3)
  b <- matrix(rnorm(12), 3, 4)
  v <- rnorm(3)
  expect_equal(as.matrix(qm_tensor(a) %*% qm_tensor(b)), a %*% b, tolerance = 1e-12)
  expect_equal(as.matrix(qm_tensor(a) %*% b), a %*% b, tolerance = 1e-12)
  expect_equal(as.matrix(a %*% qm_tensor(b)), a %*% b, tolerance = 1e-12)
  expect_equal(as.matrix(qm_tensor(a) %*% qm_tensor(v)), a %*% v, tolerance = 1e-12)
  expect_equal(as.matrix(qm_tensor(v) %*% qm_tensor(b)), v %*% b, tolerance = 1e-12)
  expect_equal(as.matrix(qm_tensor(v) %*% qm_tensor(v)), v %*% v, tolerance = 1e-12)
  expect_equal(as.matrix(qm_tensor(matrix(1:6, 2)) %*% qm_tensor(b)), matrix(1:6, 2) %*% b, tolerance = 1e-12)
  f32 <- qm_tensor(a, "float32") %*% qm_tensor(b, "float32")
  expect_identical(f32$dtype, "float32")
  expect_equal(as.matrix(f32), a %*% b, tolerance = 1e-5)
  expect_error(qm_tensor(a) %*% qm_tensor(a), "not conformable")
  tf32 <- qm_matmul_tf32(a, b)
  expect_equal(as.matrix(tf32), a %*% b, tolerance = 2e-3)
})

test_that("qm_svd returns what svd returns, up to the signs of the vectors", {
  for (x in list(matrix(rnorm(20), 5, 4), matrix(rnorm(20), 4, 5))) {
    got <- qm_svd(x)
    ref <- svd(x)
    expect_equal(got$d, ref$d, tolerance = 1e-10)
    signs <- sign(colSums(got$u * ref$u))
    expect_equal(got$u %*% diag(signs), ref$u, tolerance = 1e-8)
    expect_equal(got$v %*% diag(signs), ref$v, tolerance = 1e-8)
    expect_equal(got$u %*% diag(got$d) %*% t(got$v), x, tolerance = 1e-10)
  }
  partial <- qm_svd(matrix(rnorm(12), 4, 3), nu = 1, nv = 0)
  expect_identical(dim(partial$u), c(4L, 1L))
  expect_identical(dim(partial$v), c(3L, 0L))
})

test_that("qm_prcomp gives a prcomp object equal to stats::prcomp's", {
  x <- as.matrix(USArrests)
  for (scale in c(FALSE, TRUE)) {
    got <- qm_prcomp(x, scale. = scale)
    ref <- stats::prcomp(x, scale. = scale)
    expect_s3_class(got, "prcomp")
    expect_equal(got$sdev, ref$sdev, tolerance = 1e-10)
    signs <- sign(colSums(got$rotation * ref$rotation))
    expect_equal(unname(got$rotation %*% diag(signs)), unname(ref$rotation), tolerance = 1e-8)
    expect_equal(unname(got$x %*% diag(signs)), unname(ref$x), tolerance = 1e-8)
    expect_equal(got$center, ref$center)
    expect_equal(got$scale, ref$scale)
    expect_identical(dimnames(got$rotation), dimnames(ref$rotation))
    expect_equal(summary(got)$importance, summary(ref)$importance, tolerance = 1e-8)
    expect_equal(abs(predict(got, x[1:3, ])), abs(predict(ref, x[1:3, ])), tolerance = 1e-8)
    expect_equal(as.matrix(got$device_scores), unname(got$x), ignore_attr = TRUE)
  }
  ranked <- qm_prcomp(x, rank. = 2)
  expect_identical(dim(ranked$rotation), c(4L, 2L))
  expect_identical(dim(ranked$device_scores), c(50L, 2L))
  expect_length(ranked$sdev, 4)
})
