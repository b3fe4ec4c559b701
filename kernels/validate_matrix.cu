// Screening a matrix. flags[0] is set when a value is not finite (an integer NA counts as
// missing); with check_constant = 1, varies[c] is set when a value of column c differs
// from its first, and quillmere_validate_constant then sets flags[1] for a column no
// thread marked (a one-row column is constant: it has no spread). Marks and flags are only
// ever set, never cleared.
//
// The parts of a column (launch_layout.h) read it side by side, 64 bytes of loads in
// flight a thread, with no barrier: a finding goes straight to device memory as an atomic,
// at most one per thread and word.
#include "kernel_support.h"
#include "launch_layout.h"
#include "r_values.h"

__device__ __forceinline__ bool qm_is_finite_value(double x) { return qm_isfinite(x); }
__device__ __forceinline__ bool qm_is_finite_value(float x) { return qm_isfinite(x); }
__device__ __forceinline__ bool qm_is_finite_value(int x) { return x != QM_NA_INTEGER; }

// Values a thread loads in one round: 64 bytes, whatever the type.
#define QM_SCREEN_BYTES 64

template <class T>
__device__ __forceinline__ void qm_validate_columns(const T* matrix, int* flags, int* varies, int rows, int cols,
                                                    int parts, int check_constant) {
  constexpr int round = QM_SCREEN_BYTES / (int)sizeof(T);
  const int lanes = qm_part_lanes(parts);
  const int lane = (int)threadIdx.x & (lanes - 1);
  const u64 part = (u64)blockIdx.x * (u64)lanes + (u64)lane;
  if (part >= (u64)parts) return;
  const u64 stride = (u64)parts;
  const u64 per_block = (u64)(QM_LAYOUT_THREADS / lanes);
  for (u64 c = (u64)blockIdx.y * per_block + (u64)threadIdx.x / (u64)lanes; c < (u64)cols;
       c += (u64)gridDim.y * per_block) {
    const T* column = matrix + c * (u64)rows;
    const T first = column[0];
    bool finite = true;
    bool constant = true;
    for (u64 base = part; base < (u64)rows; base += stride * (u64)round) {
      T x[round];
#pragma unroll
      for (int k = 0; k < round; ++k) {
        const u64 r = base + (u64)k * stride;
        x[k] = r < (u64)rows ? column[r] : first;
      }
#pragma unroll
      for (int k = 0; k < round; ++k) {
        finite = finite && qm_is_finite_value(x[k]);
        constant = constant && x[k] == first;
      }
    }
    if (!finite) atomicExch(&flags[0], 1);
    if (check_constant && !constant) atomicExch(&varies[c], 1);
  }
}

#define QM_VALIDATE_KERNEL(name, T)                                                                      \
  extern "C" __global__ void name(const T* matrix, int* flags, int* varies, int rows, int cols, int parts, \
                                  int check_constant) {                                                  \
    qm_validate_columns(matrix, flags, varies, rows, cols, parts, check_constant);                       \
  }                                                                                                      \
  QM_REGISTER_KERNEL(name)

QM_VALIDATE_KERNEL(quillmere_validate_matrix_f64, double)
QM_VALIDATE_KERNEL(quillmere_validate_matrix_f32, float)
QM_VALIDATE_KERNEL(quillmere_validate_matrix_i32, int)

#undef QM_VALIDATE_KERNEL

// One thread per column: a column that no part marked as varying is constant.
extern "C" __global__ void quillmere_validate_constant(const int* varies, int* flags, int cols) {
  const u64 c = (u64)blockIdx.x * (u64)blockDim.x + (u64)threadIdx.x;
  if (c < (u64)cols && varies[c] == 0) atomicExch(&flags[1], 1);
}
QM_REGISTER_KERNEL(quillmere_validate_constant)
