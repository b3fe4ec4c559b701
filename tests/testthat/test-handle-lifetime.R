# A handle a routine returns is R's alone: once the last reference goes, one garbage
# collection frees its device memory, with no other routine called in between. Each case
# makes its result as the very last routine call before that collection.

test_that("every kind of returned handle is freed by the next garbage collection", {
  m <- matrix(c(1, 4, 2, 8, 3, 5), 3, 2)
  a <- tensor(m)
  a32 <- tensor(m, "float32")
  b <- tensor(t(m))
  b32 <- tensor(t(m), "float32")
  s <- sparse_of(matrix(c(1, 0, 0, 2, 3, 0), 2, 3))
  cases <- list(
    from_host = function() upload(c(1, 2, 3)),
    share = function() native("C_quillmere_cuda_share", upload(c(1, 2, 3))),
    cast = function() native("C_quillmere_cuda_cast", a, "float32"),
    reshape = function() native("C_quillmere_cuda_reshape", upload(1:6 + 0), 2:3),
    gather_view = function() native("C_quillmere_cuda_gather", upload(1:6 + 0), 2:3, 2L),
    gather_copy = function() native("C_quillmere_cuda_gather", a, c(3L, 1L), 2L),
    scatter = function() native("C_quillmere_cuda_scatter", a, 1L, upload(9), 1L),
    broadcast = function() native("C_quillmere_cuda_broadcast", upload(1), c(4L, 4L)),
    binary = function() native("C_quillmere_cuda_binary", a, a, "+"),
    transpose = function() native("C_quillmere_cuda_transpose", a),
    reduce = function() native("C_quillmere_cuda_reduce", a, 1L, FALSE, "sum"),
    matmul = function() native("C_quillmere_cuda_matmul", a, b),
    matmul_tf32 = function() native("C_quillmere_cuda_matmul_tf32", a32, b32),
    pca = function() native("C_quillmere_cuda_pca", a, 1L, TRUE, FALSE),
    row_norms = function() native("C_quillmere_cuda_row_norms", a),
    normalize_rows = function() native("C_quillmere_cuda_normalize_rows", a),
    distance = function() native("C_quillmere_cuda_distance", a, a, "euclidean", TRUE),
    sparse_from_coo = function() sparse_of(diag(3)),
    sparse_share = function() native("C_quillmere_cuda_sparse_share", sparse_of(diag(3))),
    sparse_transpose = function() native("C_quillmere_cuda_sparse_transpose", s),
    sparse_normalize = function() native("C_quillmere_cuda_sparse_normalize", s, 0L, 1, FALSE),
    sparse_matmul_dense = function() native("C_quillmere_cuda_sparse_matmul_dense", s, tensor(diag(3))),
    sparse_to_dense = function() native("C_quillmere_cuda_sparse_to_dense", s)
  )
  for (name in names(cases)) {
    before <- device_memory_state()
    made <- cases[[name]]
    local({ made(); NULL })
    expect_memory_back(before, label = name)
  }
})

test_that("results left to the garbage collector by the thousand never run the simulator out of memory maps", {
  # The simulator refuses allocations past a number of live ones (its memory maps); the
  # calls that meet the refusal collect garbage and try again, so results nobody keeps are
  # freed and the loop goes on, through the one-routine path and the general one alike.
  got <- in_fresh_r(function() {
    before <- device_memory_state()
    a <- qm_tensor(runif(10))
    b <- qm_tensor(runif(10))
    for (i in 1:1500) {
      x <- a + b
      y <- a * 2
    }
    same <- identical(as.vector(x), as.vector(a) + as.vector(b)) && identical(as.vector(y), as.vector(a) * 2)
    rm(a, b, x, y)
    list(same = same, before = before, after = device_memory_state())
  }, env = c(QUILLMERE_SIMULATOR_DIR = simulator_dir, QSIM_MOST_LIVE_ALLOCATIONS = "200"))
  expect_true(got$same)
  expect_identical(got$after, got$before)
})
