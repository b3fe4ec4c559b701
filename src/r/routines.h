#pragma once

// The .Call routines registered with R, written once: init.cpp builds the registration
// table from this list (each routine's argument count is read from its declaration) and
// the declarations below come from it. Each routine takes and returns R objects.

#include <Rinternals.h>

#define QM_ROUTINES(X) \
  X(C_quillmere_cpu_stable_topk, (SEXP distance, SEXP rows, SEXP k)) \
  X(C_quillmere_cuda_load_kernels, (SEXP path)) \
  X(C_quillmere_cuda_diagnostics, ()) \
  X(C_quillmere_cuda_library_files, ()) \
  X(C_quillmere_cuda_device_lost, (SEXP recheck)) \
  X(C_quillmere_cuda_from_host, (SEXP data, SEXP dtype, SEXP shape)) \
  X(C_quillmere_cuda_to_host, (SEXP handle)) \
  X(C_quillmere_cuda_sparse_from_coo, (SEXP i, SEXP j, SEXP x, SEXP shape, SEXP format)) \
  X(C_quillmere_cuda_sparse_to_host, (SEXP handle)) \
  X(C_quillmere_cuda_sparse_transpose, (SEXP handle)) \
  X(C_quillmere_cuda_sparse_reduce, (SEXP handle, SEXP margin)) \
  X(C_quillmere_cuda_sparse_normalize, (SEXP handle, SEXP margin, SEXP target, SEXP log1p_values)) \
  X(C_quillmere_cuda_sparse_matmul_dense, (SEXP a, SEXP b)) \
  X(C_quillmere_cuda_sparse_to_dense, (SEXP handle)) \
  X(C_quillmere_cuda_matrix_validate, (SEXP handle, SEXP flag)) \
  X(C_quillmere_cuda_cast, (SEXP handle, SEXP dtype)) \
  X(C_quillmere_cuda_reshape, (SEXP handle, SEXP shape)) \
  X(C_quillmere_cuda_gather, (SEXP handle, SEXP indices, SEXP shape)) \
  X(C_quillmere_cuda_scatter, (SEXP handle, SEXP indices, SEXP replacement, SEXP replacement_indices)) \
  X(C_quillmere_cuda_broadcast, (SEXP handle, SEXP shape)) \
  X(C_quillmere_cuda_binary, (SEXP a, SEXP b, SEXP op)) \
  X(C_quillmere_cuda_transpose, (SEXP handle)) \
  X(C_quillmere_cuda_reduce, (SEXP handle, SEXP dim, SEXP keepdim, SEXP method)) \
  X(C_quillmere_cuda_svd, (SEXP handle, SEXP nu, SEXP nv)) \
  X(C_quillmere_cuda_pca, (SEXP handle, SEXP components, SEXP center, SEXP scale)) \
  X(C_quillmere_cuda_row_norms, (SEXP handle)) \
  X(C_quillmere_cuda_normalize_rows, (SEXP handle)) \
  X(C_quillmere_cuda_distance, (SEXP x, SEXP y, SEXP metric, SEXP self)) \
  X(C_quillmere_cuda_distance_block, (SEXP x, SEXP reference, SEXP reference_norms, SEXP start, SEXP count, SEXP metric, SEXP self)) \
  X(C_quillmere_cuda_kmeans, (SEXP x, SEXP centers, SEXP max_iter, SEXP tolerance, SEXP block_rows)) \
  X(C_quillmere_cuda_knn_block, (SEXP x, SEXP reference_norms, SEXP start, SEXP count, SEXP k, SEXP metric)) \
  X(C_quillmere_cuda_matmul, (SEXP a, SEXP b)) \
  X(C_quillmere_cuda_matmul_tf32, (SEXP a, SEXP b)) \
  X(C_quillmere_cuda_synchronize, ()) \
  X(C_quillmere_cuda_test_inject_error, (SEXP bytes)) \
  X(C_quillmere_cuda_release, (SEXP handle)) \
  X(C_quillmere_cuda_share, (SEXP handle)) \
  X(C_quillmere_cuda_sparse_release, (SEXP handle)) \
  X(C_quillmere_cuda_sparse_share, (SEXP handle)) \
  X(C_quillmere_cuda_memory_info, ()) \
  X(C_quillmere_cuda_memory_tracker, (SEXP reset)) \
  X(C_quillmere_cuda_device_pool, (SEXP trim)) \
  X(C_quillmere_cuda_summary, (SEXP handle, SEXP op)) \
  X(C_quillmere_cuda_crossprod, (SEXP a, SEXP b, SEXP transpose_left)) \
  X(C_quillmere_cuda_scale, (SEXP handle, SEXP center, SEXP scale)) \
  X(C_quillmere_cuda_covariance, (SEXP handle, SEXP correlation)) \
  X(C_quillmere_cuda_bind, (SEXP handles, SEXP by_columns)) \
  X(C_quillmere_cuda_unary, (SEXP handle, SEXP op, SEXP param)) \
  X(C_quillmere_cuda_cumsum, (SEXP handle)) \
  X(C_quillmere_cuda_mask_select, (SEXP handle, SEXP mask)) \
  X(C_quillmere_cuda_mask_assign, (SEXP handle, SEXP mask, SEXP value)) \
  X(C_quillmere_cuda_arith, (SEXP a, SEXP b, SEXP value, SEXP op, SEXP swapped, SEXP shape, SEXP dtype)) \
  X(C_quillmere_cuda_tensor_pair_arith, (SEXP e1, SEXP e2, SEXP op, SEXP template_object)) \
  X(C_quillmere_cuda_compare, (SEXP a, SEXP b, SEXP value, SEXP op, SEXP swapped, SEXP shape)) \
  X(C_quillmere_cuda_ifelse, (SEXP test, SEXP yes, SEXP no, SEXP yes_value, SEXP no_value, SEXP dtype)) \
  X(C_quillmere_cuda_cumulative, (SEXP handle, SEXP op)) \
  X(C_quillmere_cuda_gather_2d, (SEXP handle, SEXP rows, SEXP cols)) \
  X(C_quillmere_cuda_scatter_2d, (SEXP handle, SEXP rows, SEXP cols, SEXP value)) \
  X(C_quillmere_cuda_margins, (SEXP handle, SEXP by_rows, SEXP na_rm, SEXP mean)) \
  X(C_quillmere_cuda_margin_extremes, (SEXP handle, SEXP by_rows, SEXP na_rm, SEXP op)) \
  X(C_quillmere_cuda_max_col, (SEXP handle, SEXP ties)) \
  X(C_quillmere_cuda_order, (SEXP handle, SEXP decreasing)) \
  X(C_quillmere_cuda_take, (SEXP handle, SEXP positions)) \
  X(C_quillmere_cuda_duplicated, (SEXP handle, SEXP from_last)) \
  X(C_quillmere_cuda_match_in, (SEXP x, SEXP table)) \
  X(C_quillmere_cuda_tabulate, (SEXP handle, SEXP nbins)) \
  X(C_quillmere_cuda_distance_f32, (SEXP x, SEXP y, SEXP metric, SEXP self)) \
  X(C_quillmere_cuda_row_norms_f32, (SEXP handle)) \
  X(C_quillmere_cuda_knn_block_f32, (SEXP x, SEXP reference_norms, SEXP start, SEXP count, SEXP k, SEXP metric)) \
  X(C_quillmere_cuda_kmeans_f32, (SEXP x, SEXP centers, SEXP max_iter, SEXP tolerance, SEXP block_rows)) \
  X(C_quillmere_cuda_pca_f32, (SEXP handle, SEXP components, SEXP center, SEXP scale))

extern "C" {
#define QM_DECLARE_ROUTINE(name, params) SEXP name params;
QM_ROUTINES(QM_DECLARE_ROUTINE)
#undef QM_DECLARE_ROUTINE
}
