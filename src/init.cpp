// The library's one entry point: registers the .Call routines and closes every other way
// of reaching native code from R.

#include <R_ext/Rdynload.h>

#include "host/routines.h"

namespace {

#define ROUTINE(name, args) {#name, reinterpret_cast<DL_FUNC>(&name), args}

const R_CallMethodDef kRoutines[] = {
    ROUTINE(C_quillmere_cpu_stable_topk, 3),
    ROUTINE(C_quillmere_cuda_load_kernels, 1),
    ROUTINE(C_quillmere_cuda_diagnostics, 0),
    ROUTINE(C_quillmere_cuda_from_host, 3),
    ROUTINE(C_quillmere_cuda_to_host, 1),
    ROUTINE(C_quillmere_cuda_sparse_from_coo, 5),
    ROUTINE(C_quillmere_cuda_sparse_to_host, 1),
    ROUTINE(C_quillmere_cuda_sparse_transpose, 1),
    ROUTINE(C_quillmere_cuda_sparse_reduce, 2),
    ROUTINE(C_quillmere_cuda_sparse_normalize, 4),
    ROUTINE(C_quillmere_cuda_sparse_matmul_dense, 2),
    ROUTINE(C_quillmere_cuda_sparse_to_dense, 1),
    ROUTINE(C_quillmere_cuda_matrix_validate, 2),
    ROUTINE(C_quillmere_cuda_cast, 2),
    ROUTINE(C_quillmere_cuda_reshape, 2),
    ROUTINE(C_quillmere_cuda_gather, 3),
    ROUTINE(C_quillmere_cuda_scatter, 4),
    ROUTINE(C_quillmere_cuda_broadcast, 2),
    ROUTINE(C_quillmere_cuda_binary, 3),
    ROUTINE(C_quillmere_cuda_transpose, 1),
    ROUTINE(C_quillmere_cuda_reduce, 4),
    ROUTINE(C_quillmere_cuda_svd, 3),
    ROUTINE(C_quillmere_cuda_pca, 4),
    ROUTINE(C_quillmere_cuda_row_norms, 1),
    ROUTINE(C_quillmere_cuda_normalize_rows, 1),
    ROUTINE(C_quillmere_cuda_distance, 4),
    ROUTINE(C_quillmere_cuda_distance_block, 7),
    ROUTINE(C_quillmere_cuda_kmeans, 5),
    ROUTINE(C_quillmere_cuda_knn_block, 6),
    ROUTINE(C_quillmere_cuda_matmul, 2),
    ROUTINE(C_quillmere_cuda_matmul_tf32, 2),
    ROUTINE(C_quillmere_cuda_synchronize, 0),
    ROUTINE(C_quillmere_cuda_test_inject_error, 1),
    ROUTINE(C_quillmere_cuda_release, 1),
    ROUTINE(C_quillmere_cuda_share, 1),
    ROUTINE(C_quillmere_cuda_sparse_release, 1),
    ROUTINE(C_quillmere_cuda_sparse_share, 1),
    ROUTINE(C_quillmere_cuda_memory_info, 0),
    ROUTINE(C_quillmere_cuda_memory_tracker, 1),
    {nullptr, nullptr, 0},
};

#undef ROUTINE

}  // namespace

extern "C" void R_init_quillmere(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
