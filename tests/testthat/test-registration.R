# Every routine of the package with its argument count.
all_routines <- c(
  C_quillmere_cpu_stable_topk = 3L, C_quillmere_cuda_load_kernels = 1L, C_quillmere_cuda_diagnostics = 0L,
  C_quillmere_cuda_from_host = 3L, C_quillmere_cuda_to_host = 1L, C_quillmere_cuda_sparse_from_coo = 5L,
  C_quillmere_cuda_sparse_to_host = 1L, C_quillmere_cuda_sparse_transpose = 1L,
  C_quillmere_cuda_sparse_reduce = 2L, C_quillmere_cuda_sparse_normalize = 4L,
  C_quillmere_cuda_sparse_matmul_dense = 2L, C_quillmere_cuda_sparse_to_dense = 1L,
  C_quillmere_cuda_matrix_validate = 2L, C_quillmere_cuda_cast = 2L, C_quillmere_cuda_reshape = 2L,
  C_quillmere_cuda_gather = 3L, C_quillmere_cuda_scatter = 4L, C_quillmere_cuda_broadcast = 2L,
  C_quillmere_cuda_binary = 3L, C_quillmere_cuda_transpose = 1L, C_quillmere_cuda_reduce = 4L,
  C_quillmere_cuda_svd = 3L, C_quillmere_cuda_pca = 4L, C_quillmere_cuda_row_norms = 1L,
  C_quillmere_cuda_normalize_rows = 1L, C_quillmere_cuda_distance = 4L, C_quillmere_cuda_distance_block = 7L,
  C_quillmere_cuda_kmeans = 5L, C_quillmere_cuda_knn_block = 6L, C_quillmere_cuda_matmul = 2L,
  C_quillmere_cuda_matmul_tf32 = 2L, C_quillmere_cuda_synchronize = 0L, C_quillmere_cuda_test_inject_error = 1L,
  C_quillmere_cuda_release = 1L, C_quillmere_cuda_share = 1L, C_quillmere_cuda_sparse_release = 1L,
  C_quillmere_cuda_sparse_share = 1L, C_quillmere_cuda_memory_info = 0L, C_quillmere_cuda_memory_tracker = 1L
)

test_that("the routine table holds exactly the 39 routines with their argument counts", {
  registered <- getDLLRegisteredRoutines("quillmere")
  calls <- registered$.Call
  counts <- vapply(calls, function(r) r$numParameters, integer(1))
  expect_length(counts, 39)
  expect_setequal(names(counts), names(all_routines))
  expect_equal(counts[names(all_routines)], all_routines)
  expect_length(registered$.C, 0)
  expect_length(registered$.Fortran, 0)
  expect_length(registered$.External, 0)
})

test_that("routines are reached only through their registered symbols, with the right arity", {
  expect_error(.Call("C_quillmere_cuda_diagnostics", PACKAGE = "quillmere"), "not available")
  expect_error(.Call(quillmere:::C_quillmere_cuda_diagnostics, 1), "number of arguments")
  expect_false(is.loaded("R_init_quillmere", PACKAGE = "quillmere"))
})
