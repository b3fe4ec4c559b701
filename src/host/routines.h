#pragma once

// The .Call routines registered with R (host/init.cpp). Each takes and returns R objects.

#include <Rinternals.h>

extern "C" {
SEXP C_quillmere_cuda_diagnostics();
SEXP C_quillmere_cuda_memory_info();
SEXP C_quillmere_cuda_synchronize();
}
