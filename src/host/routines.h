#pragma once

// The .Call routines registered with R (host/init.cpp). Each takes and returns R objects.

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
}
