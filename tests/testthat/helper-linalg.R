# Shared by the linear algebra tests: sign-free comparison of singular vectors, the shape of
# a device matrix, and NVIDIA's TF32 switch set for one expression.

# Singular vectors are unique up to sign: the sign that turns each column of `actual` toward
# the same column of `reference`.
column_signs <- function(actual, reference) {
  s <- sign(colSums(actual * reference))
  s[s == 0] <- 1
  s
}

# Checks that a device matrix has `dims` as its shape: the device transpose rearranges its
# values exactly as t() does only when rows and columns are the ones R expects.
expect_device_shape <- function(handle, dims) {
  values <- matrix(fetch(handle), dims[1], dims[2])
  transposed <- fetch(native("C_quillmere_cuda_transpose", handle))
  testthat::expect_identical(transposed, as.vector(t(values)))
}

# Evaluates `expr` with NVIDIA_TF32_OVERRIDE set to `value` (NA: unset), then restores it.
with_tf32_override <- function(value, expr) {
  old <- Sys.getenv("NVIDIA_TF32_OVERRIDE", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("NVIDIA_TF32_OVERRIDE") else Sys.setenv(NVIDIA_TF32_OVERRIDE = old))
  if (is.na(value)) Sys.unsetenv("NVIDIA_TF32_OVERRIDE") else Sys.setenv(NVIDIA_TF32_OVERRIDE = value)
  force(expr)
}
