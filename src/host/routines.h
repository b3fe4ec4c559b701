#pragma once

// The .Call routines registered with R (init.cpp). Each takes and returns R objects.

#include <Rinternals.h>

extern "C" {
// GPU runtime
SEXP C_quillmere_cuda_diagnostics();
SEXP C_quillmere_cuda_memory_info();
SEXP C_quillmere_cuda_synchronize();
SEXP C_quillmere_cuda_load_kernels(SEXP path);

// Device memory and dense tensors
SEXP C_quillmere_cuda_from_host(SEXP data, SEXP dtype, SEXP shape);
SEXP C_quillmere_cuda_to_host(SEXP handle);
SEXP C_quillmere_cuda_share(SEXP handle);
SEXP C_quillmere_cuda_release(SEXP handle);
SEXP C_quillmere_cuda_memory_tracker(SEXP reset);
SEXP C_quillmere_cuda_test_inject_error(SEXP bytes);

// Dense tensor operations
SEXP C_quillmere_cuda_cast(SEXP handle, SEXP dtype);
SEXP C_quillmere_cuda_reshape(SEXP handle, SEXP shape);
SEXP C_quillmere_cuda_transpose(SEXP handle);
SEXP C_quillmere_cuda_broadcast(SEXP handle, SEXP shape);
SEXP C_quillmere_cuda_binary(SEXP a, SEXP b, SEXP op);
SEXP C_quillmere_cuda_reduce(SEXP handle, SEXP dim, SEXP keepdim, SEXP method);
SEXP C_quillmere_cuda_gather(SEXP handle, SEXP indices, SEXP shape);
SEXP C_quillmere_cuda_scatter(SEXP handle, SEXP indices, SEXP replacement, SEXP replacement_indices);
SEXP C_quillmere_cuda_matrix_validate(SEXP handle, SEXP flag);

// Sparse matrices
SEXP C_quillmere_cuda_sparse_from_coo(SEXP i, SEXP j, SEXP x, SEXP shape, SEXP format);
SEXP C_quillmere_cuda_sparse_to_host(SEXP handle);
SEXP C_quillmere_cuda_sparse_transpose(SEXP handle);
SEXP C_quillmere_cuda_sparse_reduce(SEXP handle, SEXP margin);
SEXP C_quillmere_cuda_sparse_normalize(SEXP handle, SEXP margin, SEXP target, SEXP log1p_values);
SEXP C_quillmere_cuda_sparse_matmul_dense(SEXP a, SEXP b);
SEXP C_quillmere_cuda_sparse_to_dense(SEXP handle);
SEXP C_quillmere_cuda_sparse_release(SEXP handle);
SEXP C_quillmere_cuda_sparse_share(SEXP handle);

// Dense linear algebra
SEXP C_quillmere_cuda_matmul(SEXP a, SEXP b);
SEXP C_quillmere_cuda_matmul_tf32(SEXP a, SEXP b);
SEXP C_quillmere_cuda_svd(SEXP handle, SEXP nu, SEXP nv);
SEXP C_quillmere_cuda_pca(SEXP handle, SEXP components, SEXP center, SEXP scale);

// Similarity search and clustering
SEXP C_quillmere_cpu_stable_topk(SEXP distance, SEXP rows, SEXP k);
SEXP C_quillmere_cuda_row_norms(SEXP handle);
SEXP C_quillmere_cuda_normalize_rows(SEXP handle);
SEXP C_quillmere_cuda_distance(SEXP x, SEXP y, SEXP metric, SEXP self);
SEXP C_quillmere_cuda_distance_block(SEXP x, SEXP reference, SEXP reference_norms, SEXP start, SEXP count,
                                     SEXP metric, SEXP self);
SEXP C_quillmere_cuda_kmeans(SEXP x, SEXP centers, SEXP max_iter, SEXP tolerance, SEXP block_rows);
SEXP C_quillmere_cuda_knn_block(SEXP x, SEXP reference_norms, SEXP start, SEXP count, SEXP k, SEXP metric);
}
