// Screening a matrix. flags[0] is set when a value is not finite (an integer NA counts as
// missing); with check_constant = 1, flags[1] is set when every value of a column equals
// its first (a one-row column is constant: it has no spread). Flags are only ever set,
// never cleared.
//
// A column is cut into chunks of chunk_rows rows (blockIdx.y), so that a tall matrix with
// few columns still spreads over enough blocks to fill a GPU. Each chunk of a column goes
// to qm_column_lanes(chunk_rows) threads of a block (launch_layout.h), which read it side
// by side, several loads in flight each; their findings meet in shared words, so device
// memory sees at most one store per chunk and flag. Whether a column is constant needs
// every chunk: a chunk that finds a value unlike the column's first marks the column in
// column_differs, and quillmere_validate_constant_* then sets flags[1] for a column none
// marked.
#include "kernel_support.h"
#include "launch_layout.h"
#include "r_values.h"

__device__ __forceinline__ bool qm_is_finite_value(double x) { return qm_isfinite(x); }
__device__ __forceinline__ bool qm_is_finite_value(float x) { return qm_isfinite(x); }
__device__ __forceinline__ bool qm_is_finite_value(int x) { return x != QM_NA_INTEGER; }

// Loads a thread keeps in flight: 32 bytes of values whatever their width.
template <class T>
struct QmValidateUnroll {
  static const int value = 32 / (int)sizeof(T);
};

template <class T>
__device__ __forceinline__ void qm_validate_chunk(const T* matrix, int* flags, int* column_differs, int rows, int cols,
                                                  int chunk_rows, int check_constant) {
  // Per column of the block: [2 s] a value is not finite, [2 s + 1] a value differs from
  // the first.
  QM_SHARED(int, column_flags, 2 * QM_LAYOUT_THREADS);
  const int lanes = qm_column_lanes(chunk_rows);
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
    const i64 begin = (i64)blockIdx.y * (i64)chunk_rows;
    const i64 end = begin + chunk_rows < (i64)rows ? begin + chunk_rows : (i64)rows;
    bool finite = true;
    bool constant = true;
    const int unroll = QmValidateUnroll<T>::value;
    i64 r = begin + lane;
    for (; r + (i64)(unroll - 1) * lanes < end; r += (i64)unroll * lanes) {
      T x[QmValidateUnroll<T>::value];
#pragma unroll
      for (int k = 0; k < unroll; ++k) x[k] = column[r + (i64)k * lanes];
#pragma unroll
      for (int k = 0; k < unroll; ++k) {
        if (!qm_is_finite_value(x[k])) finite = false;
        if (!(x[k] == first)) constant = false;
      }
    }
    for (; r < end; r += lanes) {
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
    if (check_constant && column_flags[flag + 1] != 0) atomicExch(&column_differs[c], 1);
  }
}

#define QM_VALIDATE_KERNEL(name, T)                                                                            \
  extern "C" __global__ void name(const T* matrix, int* flags, int* column_differs, int rows, int cols,       \
                                  int chunk_rows, int check_constant) {                                        \
    qm_validate_chunk(matrix, flags, column_differs, rows, cols, chunk_rows, check_constant);                  \
  }                                                                                                            \
  QM_REGISTER_COOPERATIVE_KERNEL(name)

QM_VALIDATE_KERNEL(quillmere_validate_matrix_f64, double)
QM_VALIDATE_KERNEL(quillmere_validate_matrix_f32, float)
QM_VALIDATE_KERNEL(quillmere_validate_matrix_i32, int)

#undef QM_VALIDATE_KERNEL

// flags[1] is set when some column's chunks all found it constant (column_differs[c] 0).
extern "C" __global__ void quillmere_validate_constant_i32(const int* column_differs, int* flags, int cols) {
  for (u64 c = (u64)blockIdx.x * blockDim.x + threadIdx.x; c < (u64)cols; c += (u64)gridDim.x * blockDim.x) {
    if (column_differs[c] == 0) atomicExch(&flags[1], 1);
  }
}
QM_REGISTER_KERNEL(quillmere_validate_constant_i32)
