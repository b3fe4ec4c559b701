#pragma once

#include <string>

#include "runtime/cuda_abi.h"

// "CUDA error <n> (<name>): <description>", the name and description as the loaded driver
// gives them (each left out when the driver has none or is not loaded).
std::string cuda_error_text(CUresult status);
// "cuBLAS error <n>" and "cuSOLVER error <n>": those libraries have no name lookup.
std::string cublas_error_text(cublasStatus_t status);
std::string cusolver_error_text(cusolverStatus_t status);

// "<context>: <status text>" as an error for R when the status is not 0.
// check_cuda is for call sites holding no native resource; throw_cuda for those that hold
// device temporaries, which unwinding frees before the error reaches R. Both reach R as an
// error with exactly that text.
void check_cuda(CUresult status, const char* context);
void throw_cuda(CUresult status, const char* context);
[[noreturn]] void raise_cublas(cublasStatus_t status, const char* context);
void throw_cusolver(cusolverStatus_t status, const char* context);
