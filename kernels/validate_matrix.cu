// Screening a matrix, one thread per column. flags[0] is set when a value is not finite
// (an integer NA counts as missing); with check_constant = 1, flags[1] is set when every
// value of a column equals its first (a one-row column is constant: it has no spread).
// Flags are only ever set, never cleared.
#include "kernel_support.h"
#include "r_values.h"

__device__ __forceinline__ bool qm_is_finite_value(double x) { return qm_isfinite(x); }
__device__ __forceinline__ bool qm_is_finite_value(float x) { return qm_isfinite(x); }
__device__ __forceinline__ bool qm_is_finite_value(int x) { return x != QM_NA_INTEGER; }

template <class T>
__device__ __forceinline__ void qm_validate_column(const T* matrix, int* flags, int rows, int cols,
                                                   int check_constant, u64 c) {
  const T* column = matrix + c * (u64)rows;
  bool finite = true;
  bool constant = true;
  for (int r = 0; r < rows; ++r) {
    const T x = column[r];
    if (!qm_is_finite_value(x)) finite = false;
    if (!(x == column[0])) constant = false;
  }
  if (!finite) atomicExch(&flags[0], 1);
  if (check_constant && constant) atomicExch(&flags[1], 1);
}

#define QM_VALIDATE_KERNEL(name, T)                                                          \
  extern "C" __global__ void name(const T* matrix, int* flags, int rows, int cols,           \
                                  int check_constant) {                                      \
    const u64 c = blockIdx.x * (u64)blockDim.x + threadIdx.x;                                \
    if (c >= (u64)cols) return;                                                              \
    qm_validate_column(matrix, flags, rows, cols, check_constant, c);                        \
  }                                                                                          \
  QM_REGISTER_KERNEL(name)

QM_VALIDATE_KERNEL(quillmere_validate_matrix_f64, double)
QM_VALIDATE_KERNEL(quillmere_validate_matrix_f32, float)
QM_VALIDATE_KERNEL(quillmere_validate_matrix_i32, int)

#undef QM_VALIDATE_KERNEL
