// Screening a matrix. flags[0] is set when a value is not finite (an integer NA counts as
// missing); with check_constant = 1, flags[1] is set when every value of a column equals
// its first (a one-row column is constant: it has no spread). Flags are only ever set,
// never cleared.
//
// Each column goes to qm_column_lanes(rows) threads of a block (launch_layout.h), which
// read it side by side; their findings meet in shared words, so device memory sees at most
// one store per column and flag.
#include "kernel_support.h"
#include "launch_layout.h"
#include "r_values.h"

__device__ __forceinline__ bool qm_is_finite_value(double x) { return qm_isfinite(x); }
__device__ __forceinline__ bool qm_is_finite_value(float x) { return qm_isfinite(x); }
__device__ __forceinline__ bool qm_is_finite_value(int x) { return x != QM_NA_INTEGER; }

template <class T>
__device__ __forceinline__ void qm_validate_columns(const T* matrix, int* flags, int rows, int cols,
                                                    int check_constant) {
  // Per column of the block: [2 s] a value is not finite, [2 s + 1] a value differs from
  // the first.
  QM_SHARED(int, column_flags, 2 * QM_LAYOUT_THREADS);
  const int lanes = qm_column_lanes(rows);
  const int lane = (int)threadIdx.x & (lanes - 1);
  const int slot = (int)threadIdx.x / lanes;
  const int flag = 2 * slot;  // this column's pair of flags
  const u64 c = (u64)blockIdx.x * (u64)(QM_LAYOUT_THREADS / lanes) + (u64)slot;
  const bool active = c < (u64)cols;
  if (lane == 0) {
    column_flags[flag] = 0;
    column_flags[flag + 1] = 0;
  }
  __syncthreads();
  if (active) {
    const T* column = matrix + c * (u64)rows;
    const T first = rows > 0 ? column[0] : T(0);
    bool finite = true;
    bool constant = true;
    for (int r = lane; r < rows; r += lanes) {
      const T x = column[r];
      if (!qm_is_finite_value(x)) finite = false;
      if (!(x == first)) constant = false;
    }
    if (!finite) atomicExch(&column_flags[flag], 1);
    if (!constant) atomicExch(&column_flags[flag + 1], 1);
  }
  __syncthreads();
  if (active && lane == 0) {
    if (column_flags[flag] != 0) atomicExch(&flags[0], 1);
    if (check_constant && column_flags[flag + 1] == 0) atomicExch(&flags[1], 1);
  }
}

#define QM_VALIDATE_KERNEL(name, T)                                                          \
  extern "C" __global__ void name(const T* matrix, int* flags, int rows, int cols,           \
                                  int check_constant) {                                      \
    qm_validate_columns(matrix, flags, rows, cols, check_constant);                          \
  }                                                                                          \
  QM_REGISTER_COOPERATIVE_KERNEL(name)

QM_VALIDATE_KERNEL(quillmere_validate_matrix_f64, double)
QM_VALIDATE_KERNEL(quillmere_validate_matrix_f32, float)
QM_VALIDATE_KERNEL(quillmere_validate_matrix_i32, int)

#undef QM_VALIDATE_KERNEL
