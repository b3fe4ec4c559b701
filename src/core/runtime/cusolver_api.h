#pragma once

#include <string>

#include "runtime/cuda_abi.h"
#include "runtime/library_loader.h"

// The cuSOLVER 11 entry points the library requires (the dense SVD only), written once: the
// table's members and the order of their lookup both come from this list.
#define QM_CUSOLVER_ENTRY_POINTS(X)                                                                  \
  X(cusolverDnCreate, (cusolverDnHandle_t * handle))                                                 \
  X(cusolverDnDgesvd_bufferSize, (cusolverDnHandle_t handle, int m, int n, int* lwork))              \
  X(cusolverDnDgesvd, (cusolverDnHandle_t handle, signed char jobu, signed char jobvt, int m, int n, \
                       double* a, int lda, double* s, double* u, int ldu, double* vt, int ldvt,      \
                       double* work, int lwork, double* rwork, int* dev_info))

// The resolved entry points and the process-wide cuSOLVER handle.
struct CusolverApi {
  LibraryHandle module = nullptr;
  // Set once every required entry point resolved: a loaded module never changes, so later
  // calls need not look them up again.
  bool resolved = false;
#define QM_CUSOLVER_MEMBER(name, params) cusolverStatus_t(*name) params = nullptr;
  QM_CUSOLVER_ENTRY_POINTS(QM_CUSOLVER_MEMBER)
#undef QM_CUSOLVER_MEMBER
  cusolverDnHandle_t handle = nullptr;
};

CusolverApi& cusolver_api();

// Loads the driver, then cuSOLVER (once), resolves its entry points (at every call) and
// creates its handle (once). Returns false with the reason in `message`; never raises.
bool load_cusolver(std::string& message);
