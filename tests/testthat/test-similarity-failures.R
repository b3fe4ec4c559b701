# Every device failure of the similarity routines reaches R with the failing call's text and
# leaves the library's counter and the simulator's live allocations where they were.

oom <- "CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory"
launch_failed <- "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
bad_copy <- "CUDA error 1 (CUDA_ERROR_INVALID_VALUE): invalid argument"

# Calls evaluated in the caller's frame, where similarity_calls() defined their operands.
similarity_calls <- function(env = parent.frame()) {
  set.seed(61)
  assign("x", tensor(matrix(rnorm(40), 20, 2)), envir = env)
  assign("norms", row_norms(env$x), envir = env)
  assign("wide", tensor(matrix(rnorm(80), 40, 2)), envir = env)
  # enough candidates for the selection to be split across blocks
  assign("long", tensor(matrix(rnorm(1200), 600, 2)), envir = env)
  assign("long_norms", row_norms(env$long), envir = env)
  assign("points", tensor(rbind(c(0, 0), c(2, 0), c(10, 10), c(12, 10))), envir = env)
  assign("centres", tensor(rbind(c(1, 0), c(11, 10))), envir = env)
  norms_k <- "quillmere_row_norms_squared_f64"
  gram_k <- "quillmere_distance_from_gram_f64"
  gather_k <- "quillmere_gather_rows_f64"
  assign_pass <- c(norms_k, norms_k, gram_k, "quillmere_kmeans_assign_f64")
  # k-means screens its data, then its centres, for values that are not finite
  screening <- rep(c("quillmere_fill_i32", "quillmere_validate_matrix_f64"), 2)
  screening_copies <- rep("cuMemcpyDtoH(matrix validation flags)", 2)
  update_steps <- c("quillmere_fill_f64", "quillmere_fill_i32", "quillmere_kmeans_count_i32",
                    "quillmere_kmeans_accumulate_f64", "quillmere_kmeans_update_f64")
  list(
    row_norms = list(call = quote(row_norms(x)), allocations = 1L, kernels = norms_k),
    normalize = list(call = quote(native("C_quillmere_cuda_normalize_rows", x)), allocations = 1L,
                     kernels = "quillmere_normalize_rows_f64"),
    # the distances take the Gram matrix's block
    distance = list(call = quote(native("C_quillmere_cuda_distance", x, x, "euclidean", TRUE)), allocations = 3L,
                    kernels = c(norms_k, norms_k, gram_k), blas = 1L),
    cosine = list(call = quote(native("C_quillmere_cuda_distance", x, x, "cosine", FALSE)), allocations = 1L,
                  kernels = gram_k, blas = 1L),
    block = list(call = quote(distance_block(x, x, norms, 2L, 5L, "euclidean", TRUE)), allocations = 3L,
                 kernels = c(gather_k, norms_k, gram_k), blas = 1L, copies = "cuMemcpyDtoH(distance block)"),
    knn = list(call = quote(knn_block(x, norms, 3L, 6L, 4L)), allocations = 6L,
               kernels = c(gather_k, norms_k, gram_k, "quillmere_topk_stable_f64"), blas = 1L,
               copies = c("cuMemcpyDtoH(kNN index)", "cuMemcpyDtoH(kNN distance)")),
    # a block of all rows is the matrix itself, not a copy
    knn_general = list(call = quote(knn_block(wide, NULL, 0L, 40L, 39L, "cosine")), allocations = 4L,
                       kernels = c(gram_k, "quillmere_topk_stable_general_f64"), blas = 1L),
    # two rounds of a threshold, the split scan and the merge of the splits' lists
    knn_split = list(call = quote(knn_block(long, long_norms, 3L, 3L, 130L)), allocations = 10L,
                     kernels = c(gather_k, norms_k, gram_k,
                                 rep(c("quillmere_topk_threshold_f64", "quillmere_topk_split_f64",
                                       "quillmere_topk_merge_f64"), 2)),
                     blas = 1L, copies = c("cuMemcpyDtoH(kNN index)", "cuMemcpyDtoH(kNN distance)")),
    kmeans = list(call = quote(native("C_quillmere_cuda_kmeans", points, centres, 10L, 0.5, 10L)), allocations = 15L,
                  kernels = c(screening, assign_pass, update_steps, assign_pass), blas = 2L,
                  copies = c(screening_copies, "cuMemcpyDtoD(k-means initial centers)", "cuMemcpyDtoH(k-means movement)",
                             "cuMemcpyDtoH(k-means centers)", "cuMemcpyDtoH(k-means minimum distance)",
                             "cuMemcpyDtoH(k-means assignments)")),
    kmeans_blocks = list(call = quote(native("C_quillmere_cuda_kmeans", points, centres, 10L, 0.5, 3L)),
                         kernels = c(screening, norms_k, gather_k, norms_k, gram_k, "quillmere_kmeans_assign_f64",
                                     gather_k, norms_k, gram_k, "quillmere_kmeans_assign_f64",
                                     update_steps, norms_k, gather_k, norms_k, gram_k, "quillmere_kmeans_assign_f64",
                                     gather_k, norms_k, gram_k, "quillmere_kmeans_assign_f64"))
  )
}

test_that("every allocation of every similarity routine can fail without leaving memory behind", {
  calls <- similarity_calls()
  for (name in names(calls)) {
    case <- calls[[name]]
    if (is.null(case$allocations)) next
    expect_identical(expect_every_allocation_fails_cleanly(case$call, oom), case$allocations, label = name)
  }
})

test_that("every launch can fail, naming its kernel, in the order the routine launches them", {
  calls <- similarity_calls()
  for (name in names(calls)) {
    case <- calls[[name]]
    expect_identical(launched_kernels(case$call, launch_failed), case$kernels, label = name)
  }
})

test_that("copies and cuBLAS products fail with their own contexts and leave nothing behind", {
  calls <- similarity_calls()
  for (name in names(calls)) {
    case <- calls[[name]]
    for (i in seq_along(case$copies)) {
      expect_clean_failure({ qsim_fail_copy(i - 1L, 1L); eval(case$call) }, paste0(case$copies[i], ": ", bad_copy))
    }
    for (i in seq_len(if (is.null(case$blas)) 0L else case$blas)) {
      expect_clean_failure({ qsim_fail_blas(i - 1L, 13L); eval(case$call) }, "cublasDgemm(distance): cuBLAS error 13")
    }
  }
})

test_that("a failed kernel lookup is reported before anything is allocated", {
  calls <- similarity_calls()
  for (name in c("row_norms", "distance", "knn", "kmeans")) {
    expect_clean_failure({ qsim_fail_call("cuModuleGetFunction", 500L); eval(calls[[name]]$call) },
                         "cuModuleGetFunction: CUDA error 500 (CUDA_ERROR_NOT_FOUND): named symbol not found")
  }
})

test_that("before any module is loaded, every device similarity routine fails plainly", {
  out <- in_fresh_r(function() {
    ns <- asNamespace("quillmere")
    m <- upload(c(1, 2, 3, 4), shape = c(2L, 2L))
    list(
      error_of(ns$C_quillmere_cuda_row_norms, "not a handle"),
      error_of(ns$C_quillmere_cuda_normalize_rows, "not a handle"),
      error_of(ns$C_quillmere_cuda_distance, m, m, "euclidean", FALSE),
      error_of(ns$C_quillmere_cuda_distance_block, 1, 2, 3, 0L, 1L, "euclidean", FALSE),
      error_of(ns$C_quillmere_cuda_knn_block, m, m, 0L, 1L, 1L, "euclidean"),
      error_of(ns$C_quillmere_cuda_kmeans, m, m, 1L, 1, 1L)
    )
  }, env = simulator_env)
  expect_identical(unlist(out), rep("The quillmere PTX module has not been loaded.", 6))
})
