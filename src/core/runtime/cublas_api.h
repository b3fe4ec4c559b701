#pragma once

#include <string>

#include "runtime/cuda_abi.h"
#include "runtime/library_loader.h"

// The cuBLAS 12 entry points the library requires, written once: the table's members and the
// order of their lookup both come from this list.
#define QM_CUBLAS_ENTRY_POINTS(X)                                                                    \
  X(cublasCreate_v2, (cublasHandle_t * handle))                                                      \
  X(cublasDgemm_v2, (cublasHandle_t handle, int transa, int transb, int m, int n, int k,             \
                     const double* alpha, const double* a, int lda, const double* b, int ldb,        \
                     const double* beta, double* c, int ldc))                                        \
  X(cublasSgemm_v2, (cublasHandle_t handle, int transa, int transb, int m, int n, int k,             \
                     const float* alpha, const float* a, int lda, const float* b, int ldb,           \
                     const float* beta, float* c, int ldc))

// The resolved entry points and the process-wide cuBLAS handle.
struct CublasApi {
  LibraryHandle module = nullptr;
  // Set once every required entry point resolved: a loaded module never changes, so later
  // calls need not look them up again.
  bool resolved = false;
#define QM_CUBLAS_MEMBER(name, params) cublasStatus_t(*name) params = nullptr;
  QM_CUBLAS_ENTRY_POINTS(QM_CUBLAS_MEMBER)
#undef QM_CUBLAS_MEMBER
  // Optional: only the TF32 product needs it.
  cublasStatus_t (*cublasGemmEx)(cublasHandle_t handle, int transa, int transb, int m, int n, int k,
                                 const void* alpha, const void* a, int a_type, int lda, const void* b,
                                 int b_type, int ldb, const void* beta, void* c, int c_type, int ldc,
                                 int compute_type, int algo) = nullptr;
  cublasHandle_t handle = nullptr;
};

CublasApi& cublas_api();

// Loads cuBLAS (once), resolves its entry points (at every call) and creates its handle
// (once). Returns false with the reason in `message`; never raises. Expects the driver to be
// loaded already.
bool load_cublas(std::string& message);
