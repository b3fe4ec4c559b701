// LAPACK's dgesvd as OpenBLAS exports it (gfortran convention: hidden string lengths).
#pragma once

#include <cstddef>

extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n,
                        double* a, const int* lda, double* s, double* u, const int* ldu,
                        double* vt, const int* ldvt, double* work, const int* lwork, int* info,
                        size_t jobu_len, size_t jobvt_len);
