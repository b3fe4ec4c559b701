test_that("the routine table holds the 39 routines and the later ones, each with the argument count R must pass", {
  registered <- getDLLRegisteredRoutines("quillmere")
  calls <- registered$.Call
  counts <- vapply(calls, function(r) r$numParameters, integer(1))
  # routines added beside the original 39, with their arities
  later <- c(C_quillmere_cuda_summary = 2L, C_quillmere_cuda_crossprod = 3L, C_quillmere_cuda_scale = 3L,
             C_quillmere_cuda_covariance = 2L, C_quillmere_cuda_bind = 2L, C_quillmere_cuda_unary = 3L,
             C_quillmere_cuda_cumsum = 1L, C_quillmere_cuda_mask_select = 2L, C_quillmere_cuda_mask_assign = 3L,
             C_quillmere_cuda_arith = 7L, C_quillmere_cuda_tensor_pair_arith = 4L, C_quillmere_cuda_device_pool = 1L, C_quillmere_cuda_compare = 6L, C_quillmere_cuda_ifelse = 6L,
             C_quillmere_cuda_cumulative = 2L, C_quillmere_cuda_gather_2d = 3L, C_quillmere_cuda_scatter_2d = 4L,
             C_quillmere_cuda_margins = 4L, C_quillmere_cuda_margin_extremes = 4L, C_quillmere_cuda_max_col = 2L,
             C_quillmere_cuda_order = 2L, C_quillmere_cuda_take = 2L, C_quillmere_cuda_duplicated = 2L,
             C_quillmere_cuda_match_in = 2L, C_quillmere_cuda_tabulate = 2L, C_quillmere_cuda_library_files = 0L,
             C_quillmere_cuda_device_lost = 1L, C_quillmere_cuda_distance_f32 = 4L, C_quillmere_cuda_row_norms_f32 = 1L,
             C_quillmere_cuda_knn_block_f32 = 6L, C_quillmere_cuda_kmeans_f32 = 5L, C_quillmere_cuda_pca_f32 = 4L)
  expect_length(counts, 39 + length(later))
  expect_equal(counts[names(later)], later)
  expect_true(all(startsWith(names(counts), "C_quillmere_")))
  # the namespace's symbol objects are the registered routines, no more and no fewer
  symbols <- grep("^C_quillmere_", ls(asNamespace("quillmere"), all.names = TRUE), value = TRUE)
  expect_setequal(names(counts), symbols)
  expect_equal(counts[c("C_quillmere_cuda_diagnostics", "C_quillmere_cuda_synchronize",
                        "C_quillmere_cuda_memory_info", "C_quillmere_cuda_from_host",
                        "C_quillmere_cuda_sparse_from_coo", "C_quillmere_cuda_knn_block",
                        "C_quillmere_cuda_distance_block")],
               c(C_quillmere_cuda_diagnostics = 0L, C_quillmere_cuda_synchronize = 0L,
                 C_quillmere_cuda_memory_info = 0L, C_quillmere_cuda_from_host = 3L,
                 C_quillmere_cuda_sparse_from_coo = 5L, C_quillmere_cuda_knn_block = 6L,
                 C_quillmere_cuda_distance_block = 7L))
  expect_length(registered$.C, 0)
  expect_length(registered$.Fortran, 0)
  expect_length(registered$.External, 0)
})

test_that("routines are reached only through their registered symbols, with the right arity", {
  expect_error(.Call("C_quillmere_cuda_diagnostics", PACKAGE = "quillmere"), "not available")
  expect_error(.Call(quillmere:::C_quillmere_cuda_diagnostics, 1), "number of arguments")
  expect_false(is.loaded("R_init_quillmere", PACKAGE = "quillmere"))
})
